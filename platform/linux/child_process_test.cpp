#include "platform/child_process.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

// A listening local socket at `name`, which is abstract when it starts with a zero byte.
int ListenAt(std::string_view name) {
  sockaddr_un address{.sun_family = AF_UNIX};
  EXPECT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), size), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 1), 0);
  return fd;
}

bool Eventually(const std::function<bool()>& condition) {
  for (int turn = 0; turn < 1000 && !condition(); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A child started for another user is that user, with the rights to administer the network and
// no others.
TEST(ChildProcess, RunsAsTheUserOfAnotherProcessWithNetworkRights) {
  ASSERT_EQ(geteuid(), 0u) << "starting a child as another user needs root";
  const int owner = Must(
      StartChild("/usr/bin/setpriv",
                 {.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"},
                  .environment = {"PATH=/usr/bin:/bin"}}));
  ASSERT_TRUE(Eventually([&] { return ProcessExecutable(owner).ends_with("sleep"); }));
  const test::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const std::string out = (folder / "out").string();
  const std::string script =
      "{ id -u; id -G; grep -E '^Cap(Eff|Amb)' /proc/self/status; } > " + out;
  const int child = Must(StartChild("/bin/sh", {.arguments = {"-c", script},
                                                .environment = {"PATH=/usr/bin:/bin"},
                                                .run_as_owner_of = owner}));
  EXPECT_TRUE(Eventually([&] { return !ChildRunning(child); }));
  // NET_BIND_SERVICE, NET_ADMIN and NET_RAW are bits 10, 12 and 13.
  EXPECT_EQ(Must(ReadFile(out)),
            "65534\n65534\nCapEff:\t0000000000003400\nCapAmb:\t0000000000003400\n");
  StopChild(owner, std::chrono::seconds(1));
}

// The server of a socket is found by the path that the socket was bound at, and by no other: the
// helper trusts a path for the program that serves it, and a socket's path may hold a line break,
// after which anyone could write a line that gives another user's socket a path of their own.
TEST(ChildProcess, FindsTheServerOfALocalSocketByItsOwnPathOnly) {
  const test::TempDir folder;
  const std::string served = (folder / "served").string();
  const int listener = ListenAt(served);
  struct stat socket_status {};
  ASSERT_EQ(fstat(listener, &socket_status), 0);
  // As the kernel's text table would show a listening socket of that inode at /forged.
  const std::string forged = fmt::format(
      "\n0000000000000000: 00000002 00000000 00010000 0001 01 {} /forged", socket_status.st_ino);
  const int forger = ListenAt(std::string(1, '\0') + fmt::format("kestrune-{}", getpid()) + forged);

  EXPECT_EQ(LocalSocketServer(served), getpid());
  EXPECT_EQ(LocalSocketServer("/forged"), 0);
  EXPECT_EQ(LocalSocketServer((folder / "nothing").string()), 0);
  close(forger);
  close(listener);
  EXPECT_EQ(LocalSocketServer(served), 0);
}

}  // namespace
}  // namespace kestrune::platform
