/*
 * Gives blocking TCP connections and listeners whose waits are bounded by polling the socket
 * before the call that would block. Connecting, accepting and reading take a limit, while writing
 * blocks until all bytes are handed to the kernel. Each object owns its descriptor and closes it
 * when destroyed.
 */
#include "platform/blocking_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_address.h"

namespace kestrune::platform {
namespace {

// Reads errno, so it has to come straight after the call that failed.
Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

// Success means only that the next call won't wait: poll also returns for an error or a hangup,
// which that call then reports.
Status WaitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd wanted{fd, events, 0};
  const int ready = poll(&wanted, 1, static_cast<int>(limit.count()));
  if (ready < 0) return LastError();
  if (ready == 0) return Fail(kErrTimeout);
  return {};
}

class LinuxConnection final : public BlockingConnection {
 public:
  LinuxConnection(int fd, const AddrPort& peer) : fd_(fd), peer_(peer) {}
  ~LinuxConnection() override { close(fd_); }

  const AddrPort& peer() const override { return peer_; }

  Result<size_t> Read(MutableBytes buffer, std::chrono::milliseconds limit) override {
    TRY(WaitFor(fd_, POLLIN, limit));
    const ssize_t count = recv(fd_, buffer.data(), buffer.size(), 0);
    if (count < 0) return LastError();
    // Zero is no error: for a buffer that isn't empty, it means that the peer has finished
    // sending.
    return static_cast<size_t>(count);
  }

  Status Write(ByteView bytes) override {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection that the peer has closed would raise
      // SIGPIPE, which ends the process by default.
      const ssize_t count = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return LastError();
      // The kernel may take only a part: if it takes 600 of 1000 bytes, the next turn sends the
      // other 400.
      bytes = bytes.subspan(count);
    }
    return {};
  }

 private:
  const int fd_;
  const AddrPort peer_;
};

class LinuxListener final : public BlockingListener {
 public:
  explicit LinuxListener(int fd) : fd_(fd) {}
  ~LinuxListener() override { close(fd_); }

  AddrPort address() const override {
    SocketAddress local;
    // Asks the kernel, so that a listener bound to port 0 reports the port it was really given.
    getsockname(fd_, &local.any, &local.size);
    return ToEndpoint(local.any);
  }

  Result<std::unique_ptr<BlockingConnection>> Accept(std::chrono::milliseconds limit) override {
    TRY(WaitFor(fd_, POLLIN, limit));
    SocketAddress peer;
    const int fd = accept4(fd_, &peer.any, &peer.size, SOCK_CLOEXEC);
    if (fd < 0) return LastError();
    return std::unique_ptr<BlockingConnection>(
        std::make_unique<LinuxConnection>(fd, ToEndpoint(peer.any)));
  }

 private:
  const int fd_;
};

}  // namespace

Result<std::unique_ptr<BlockingListener>> ListenBlocking(const AddrPort& local) {
  const SocketAddress address(local);
  const int fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  // Owns the socket from here on, so the failing return below closes it too.
  auto listener = std::make_unique<LinuxListener>(fd);
  const int on = 1;
  // Has to come before bind, which would otherwise refuse a port whose old connections are still
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, &address.any, address.size) != 0 || listen(fd, 16) != 0) return LastError();
  return std::unique_ptr<BlockingListener>(std::move(listener));
}

Result<std::unique_ptr<BlockingConnection>> ConnectBlocking(const AddrPort& remote,
                                                            std::chrono::milliseconds limit) {
  const SocketAddress address(remote);
  // Non-blocking, so that connect returns at once and the limit applies to the wait instead of the
  // system's own timeout.
  const int fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LastError();
  auto conn = std::make_unique<LinuxConnection>(fd, remote);
  if (connect(fd, &address.any, address.size) != 0) {
    if (errno != EINPROGRESS) return LastError();
    TRY(WaitFor(fd, POLLOUT, limit));
    // A writable socket means that the attempt has ended, not that it succeeded; the outcome is in
    // SO_ERROR, not in errno.
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return Fail(Error::FromSystem({error, std::generic_category()}));
  }
  // Back to blocking, as Write relies on it: a full send buffer would otherwise fail it with
  // EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<BlockingConnection>(std::move(conn));
}

}  // namespace kestrune::platform
