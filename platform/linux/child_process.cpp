#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "platform/linux/netlink.h"

namespace kestrune::platform {
namespace {

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The inode of the listening socket bound at `path`, from the kernel's answer through sock_diag,
// which gives each socket's name as the bytes that it was bound with. The text table in
// /proc/net/unix prints those bytes as they are, line breaks too, so that a socket's name could
// hold a line that names another socket's inode at a path of its choosing.
std::string SocketInode(const std::string& path) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1u << TCP_LISTEN;
  request.udiag_show = UDIAG_SHOW_NAME;
  std::string inode;
  const auto each = [&](const netlink::Reply& reply) {
    if (!inode.empty() || reply.type != SOCK_DIAG_BY_FAMILY) return;
    // A path's name ends with a zero byte; an abstract one starts with it, and matches no path.
    const ByteView bound = reply.Find(UNIX_DIAG_NAME);
    const std::string_view name(reinterpret_cast<const char*>(bound.data()), bound.size());
    if (name.empty() || name.starts_with('\0') || name.substr(0, name.find('\0')) != path) return;
    unix_diag_msg entry;
    std::memcpy(&entry, reply.fixed.data(), sizeof entry);
    inode = std::to_string(entry.udiag_ino);
  };
  const netlink::Message message(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP,
                                 netlink::Message::AsBytes(request));
  if (!netlink::Dump(message, sizeof(unix_diag_msg), each, NETLINK_SOCK_DIAG)) return {};
  return inode;
}

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The real user and group of a process, from its status file.
std::optional<Identity> IdentityOf(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    unsigned value = 0;
    fields >> name >> value;
    if (!fields) continue;
    if (name == "Uid:") uid = value;
    if (name == "Gid:") gid = value;
  }
  if (!uid || !gid) return std::nullopt;
  return Identity{*uid, *gid};
}

constexpr int kNetworkRights[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

// In the child, before exec: become the user, and keep the network rights across the exec as
// ambient ones. Gives the errno of what failed.
int BecomeWithNetworkRights(const Identity& identity) {
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
      setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
      setresuid(identity.uid, identity.uid, identity.uid) != 0) {
    return errno;
  }
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  for (const int right : kNetworkRights) {
    data[right / 32].effective |= 1u << (right % 32);
    data[right / 32].permitted |= 1u << (right % 32);
    data[right / 32].inheritable |= 1u << (right % 32);
  }
  if (syscall(SYS_capset, &header, data) != 0) return errno;
  for (const int right : kNetworkRights) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, right, 0, 0) != 0) return errno;
  }
  return 0;
}

}  // namespace

Result<int> StartChild(const std::string& program, const ChildOptions& options) {
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  std::optional<Identity> identity;
  if (options.run_as_owner_of > 0) {
    identity = IdentityOf(options.run_as_owner_of);
    if (!identity) return Fail("the process {} is gone", options.run_as_owner_of);
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return Fail(Error::FromSystem({errno, std::generic_category()}));
  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::FromSystem({errno, std::generic_category()}));
  if (pid == 0) {
    setsid();
    int code = identity ? BecomeWithNetworkRights(*identity) : 0;
    if (code == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    (void)!write(ready[1], &code, sizeof code);
    _exit(127);
  }
  close(ready[1]);
  int code = 0;
  const ssize_t told = read(ready[0], &code, sizeof code);
  close(ready[0]);
  if (told == sizeof code) {
    waitpid(pid, nullptr, 0);
    return Fail(Error::FromSystem({code, std::generic_category()}).Wrap("start " + program));
  }
  return static_cast<int>(pid);
}

bool ChildRunning(int pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

bool StopChild(int pid, std::chrono::milliseconds patience) {
  if (!ChildRunning(pid)) return false;
  kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (!ChildRunning(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return true;
}

bool ProcessExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string ProcessExecutable(int pid) {
  std::error_code error;
  const auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  return error ? std::string() : path.string();
}

int LocalSocketServer(const std::string& path) {
  const std::string inode = SocketInode(path);
  if (inode.empty()) return 0;
  const std::string wanted = "socket:[" + inode + "]";
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return 0;
  const ScopeExit close_processes([&] { closedir(processes); });
  while (const dirent* entry = readdir(processes)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) continue;
    const ScopeExit close_descriptors([&] { closedir(descriptors); });
    while (const dirent* fd = readdir(descriptors)) {
      char target[64] = {};
      const std::string link = folder + "/" + fd->d_name;
      const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
      if (size > 0 && wanted == std::string_view(target, size)) return pid;
    }
  }
  return 0;
}

Result<std::string> FileSha256(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromSystem({errno, std::generic_category()}).Wrap("open " + path));
  const ScopeExit close_file([fd] { close(fd); });
  // A piece at a time: the core is hundreds of megabytes in some builds, and the service answers
  // the app within its patience only if hashing it costs neither that much memory nor much time.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("hash {}: no SHA-256", path);
  }
  std::vector<uint8_t> piece(1 << 20);
  while (true) {
    const ssize_t count = read(fd, piece.data(), piece.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      return Fail(Error::FromSystem({errno, std::generic_category()}).Wrap("read " + path));
    }
    if (count == 0) break;
    if (EVP_DigestUpdate(hash.get(), piece.data(), static_cast<size_t>(count)) != 1) {
      return Fail("hash {}: SHA-256 failed", path);
    }
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(hash.get(), digest, &size) != 1)
    return Fail("hash {}: SHA-256 failed", path);
  return HexEncode(ByteView(digest, size));
}

}  // namespace kestrune::platform
