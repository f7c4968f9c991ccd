#include "platform/socket_owner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/socket.h"
#include "platform/this_process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

enum class Change { kNone, kReopen, kTakeOver };

sockaddr_in Loopback(uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
}

sockaddr* Generic(sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }

// A new socket that listens on a free port of the loopback address, which `address` is given.
int ListenOnLoopback(sockaddr_in& address, int backlog) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = Loopback(0);
  socklen_t size = sizeof(address);
  EXPECT_EQ(bind(listener, Generic(address), size), 0);
  EXPECT_EQ(listen(listener, backlog), 0);
  EXPECT_EQ(getsockname(listener, Generic(address), &size), 0);
  return listener;
}

// Another process that holds many connections to a listener here, which the kernel accepts
// for us, and changes one of them when told.
class Holder {
 public:
  explicit Holder(int count) {
    sockaddr_in address;
    listener_ = ListenOnLoopback(address, count + 16);
    port_ = ntohs(address.sin_port);
    int asks[2], answers[2];
    EXPECT_EQ(pipe2(asks, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
    std::vector<int> held(count);
    child_ = fork();
    if (child_ == 0) {
      close(asks[1]);
      close(answers[0]);
      for (int& fd : held) fd = Connect();
      Serve(asks[0], answers[1], held);
      _exit(0);
    }
    close(asks[0]);
    close(answers[1]);
    ask_ = asks[1];
    answer_ = answers[0];
  }

  ~Holder() {
    close(ask_);
    close(answer_);
    waitpid(child_, nullptr, 0);
    close(listener_);
  }

  // Of the connection at that place after the change.
  SocketQuery QueryOf(int index, Change change = Change::kNone) const {
    const int ask[2] = {index, static_cast<int>(change)};
    uint16_t port = 0;
    EXPECT_EQ(write(ask_, ask, sizeof(ask)), sizeof(ask));
    EXPECT_EQ(read(answer_, &port, sizeof(port)), sizeof(port));
    return {false, {IpAddr::LoopbackV4(), port}, {IpAddr::LoopbackV4(), port_}};
  }

  std::string OwnerOf(int index, Change change = Change::kNone) const {
    const SocketQuery query = QueryOf(index, change);
    const SocketOwner quick = Must(FindSocketOwner(query, SearchEffort::kQuick));
    return quick.path.empty() ? Must(FindSocketOwner(query, SearchEffort::kThorough)).path
                              : quick.path;
  }

 private:
  int Connect() const {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port_);
    return connect(client, Generic(address), sizeof(address)) == 0 ? client : -1;
  }

  void Serve(int asks, int answers, std::vector<int>& held) const {
    for (int ask[2]; read(asks, ask, sizeof(ask)) == sizeof(ask);) {
      int& fd = held.at(ask[0]);
      if (ask[1] == static_cast<int>(Change::kReopen)) {
        close(fd);
        fd = Connect();  // where the old one was
      } else if (ask[1] == static_cast<int>(Change::kTakeOver)) {
        const int client = Connect();
        dup3(client, fd, O_CLOEXEC);
        close(client);
      }
      sockaddr_in address{};
      socklen_t size = sizeof(address);
      getsockname(fd, Generic(address), &size);
      const uint16_t port = ntohs(address.sin_port);
      if (write(answers, &port, sizeof(port)) != sizeof(port)) return;
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  pid_t child_ = -1;
  int ask_ = -1;
  int answer_ = -1;
};

// The search tries likely descriptors first; whatever it learnt, a socket that has replaced a
// long-lived one must still be found, among many others.
TEST(SocketOwner, FindsSocketsThatReplaceLongLivedOnes) {
  PrepareServerProcess();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  constexpr int kCount = 1500;
  const Holder holder(kCount);
  // Read often enough to look settled.
  for (int turn = 0; turn < 10; ++turn) {
    for (const int index : {0, 700, kCount - 1}) ASSERT_EQ(holder.OwnerOf(index), self);
  }
  for (const int index : {700, 0, kCount - 1, 701}) {
    EXPECT_EQ(holder.OwnerOf(index, Change::kReopen), self) << index;
    EXPECT_EQ(holder.OwnerOf(index + 1 == kCount ? 3 : index + 1, Change::kTakeOver), self)
        << index;
  }
}

// A program that closes a socket and opens the next one gets the same descriptor back. Once its
// connection has ended, a quick search finds the next one there, however settled it looked.
TEST(SocketOwner, FindsTheSocketInThePlaceOfAnEndedOneQuickly) {
  PrepareServerProcess();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const Holder holder(1500);
  for (int turn = 0; turn < 10; ++turn) ASSERT_EQ(holder.OwnerOf(900), self);
  for (int turn = 0; turn < 3; ++turn) {
    NoteSocketEnded(holder.QueryOf(900).local.port);
    const SocketQuery next = holder.QueryOf(900, Change::kReopen);
    EXPECT_EQ(Must(FindSocketOwner(next, SearchEffort::kQuick)).path, self) << turn;
  }
}

AddrPort LocalOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  EXPECT_EQ(getsockname(fd, Generic(address), &size), 0);
  return {IpAddr::LoopbackV4(), ntohs(address.sin_port)};
}

std::string OwnerOf(const SocketQuery& query) {
  const SocketOwner quick = Must(FindSocketOwner(query, SearchEffort::kQuick));
  return quick.path.empty() ? Must(FindSocketOwner(query, SearchEffort::kThorough)).path
                            : quick.path;
}

// What a search learns of a program's sockets must not outlive their move to another program.
TEST(SocketOwner, NamesTheProgramThatHoldsASocketNowNotTheOneThatHeldIt) {
  PrepareServerProcess();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string sleep = std::filesystem::canonical("/bin/sleep");
  sockaddr_in address;
  const int listener = ListenOnLoopback(address, 16);
  const socklen_t size = sizeof(address);
  const AddrPort server{IpAddr::LoopbackV4(), ntohs(address.sin_port)};
  std::vector<int> clients(8);
  for (int& fd : clients) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, Generic(address), size), 0);
  }
  std::vector<SocketQuery> queries;
  for (const int fd : clients) queries.push_back({false, LocalOf(fd), server});
  for (const SocketQuery& query : queries) ASSERT_EQ(OwnerOf(query), self);

  // The odd ones go to another program, and new sockets take their places here.
  const pid_t child = fork();
  if (child == 0) {
    for (size_t i = 1; i < clients.size(); i += 2) dup2(clients[i], 100 + static_cast<int>(i));
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(1);
  }
  while (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child)) != sleep) usleep(1000);
  std::vector<int> replacements;
  for (size_t i = 1; i < clients.size(); i += 2) {
    close(clients[i]);
    replacements.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(replacements.back(), Generic(address), size), 0);
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(OwnerOf(queries[i]), i % 2 == 0 ? self : sleep) << i;
  }
  for (const int fd : replacements) EXPECT_EQ(OwnerOf({false, LocalOf(fd), server}), self);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (size_t i = 0; i < clients.size(); i += 2) close(clients[i]);
  for (const int fd : replacements) close(fd);
  close(listener);
}

// A port that a program held until it ended, and that another program took then, is named by the
// one that holds it now, for a connection as for a datagram socket, whatever the searches noted of
// the first.
TEST(SocketOwner, NamesTheProgramThatTookThePortOfOneThatEnded) {
  PrepareServerProcess();
  std::string folder = std::filesystem::temp_directory_path() / "socket_owner_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::filesystem::path programs = folder;
  for (const char* name : {"first", "second"}) {
    std::filesystem::copy_file("/bin/sleep", programs / name);
  }
  for (const bool udp : {false, true}) {
    const int kind = udp ? SOCK_DGRAM : SOCK_STREAM;
    const int probe = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    sockaddr_in free = Loopback(0);
    ASSERT_EQ(bind(probe, Generic(free), sizeof(free)), 0);
    const uint16_t port = LocalOf(probe).port;
    close(probe);
    for (const char* name : {"first", "second"}) {
      const std::string program = programs / name;
      // Each its own, so that no connection waits for the end of the one before.
      sockaddr_in server;
      const int listener = ListenOnLoopback(server, 1);
      const pid_t child = fork();
      if (child == 0) {
        const int held = socket(AF_INET, kind, 0);  // which the program keeps
        const int reuse = 1;
        setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_in local = Loopback(port);
        if (bind(held, Generic(local), sizeof(local)) != 0) _exit(1);
        if (!udp && connect(held, Generic(server), sizeof(server)) != 0) _exit(1);
        execl(program.c_str(), name, "30", nullptr);
        _exit(1);
      }
      for (std::error_code error;
           std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child), error) != program;) {
        ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0) << name;
        usleep(1000);
      }
      const SocketQuery query{
          udp,
          {IpAddr::LoopbackV4(), port},
          udp ? AddrPort() : AddrPort{IpAddr::LoopbackV4(), ntohs(server.sin_port)}};
      EXPECT_EQ(OwnerOf(query), program) << udp;
      NoteSocketEnded(port);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      close(listener);
    }
  }
  std::filesystem::remove_all(programs);
}

// A socket bound to any address sends from this machine's own addresses alone: a datagram from
// another machine's, as one that a device on the network sends through the proxy, came from none
// of them, whatever its port.
TEST(SocketOwner, NamesAUdpSocketBoundToAnyAddressOnlyForThisMachinesAddresses) {
  PrepareServerProcess();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // None for a socket of both families.
  const auto bound = [](const IpAddr& address) {
    const SocketHandle socket = Must(OpenSocket(SocketKind::kDatagram, address, {}));
    EXPECT_OK(Bind(socket, {address.IsValid() ? address : IpAddr::AnyV6(), 0}));
    return std::pair(socket, LocalAddress(socket).port);
  };
  const auto [any4, port4] = bound(IpAddr::AnyV4());
  const auto [any6, port6] = bound({});
  const auto [one, port1] = bound(Must(IpAddr::Parse("127.0.0.2")));
  const struct {
    const char* source;
    uint16_t port;
    bool found;
  } cases[] = {
      {"127.0.0.1", port4, true}, {"192.0.2.7", port4, false}, {"127.0.0.1", port6, true},
      {"::1", port6, true},       {"192.0.2.7", port6, false}, {"2001:db8::7", port6, false},
      {"127.0.0.2", port1, true}, {"127.0.0.3", port1, false},
  };
  for (const auto& [source, port, found] : cases) {
    const SocketQuery query{true, {Must(IpAddr::Parse(source)), port}, {}};
    const Result<SocketOwner> quick = FindSocketOwner(query, SearchEffort::kQuick);
    const Result<SocketOwner> owner =
        quick && quick->path.empty() ? FindSocketOwner(query, SearchEffort::kThorough) : quick;
    EXPECT_EQ(owner ? owner->path : "", found ? self : "") << source << " " << port;
  }
  for (const SocketHandle socket : {any4, any6, one}) CloseSocket(socket);
}

}  // namespace
}  // namespace kestrune::platform
