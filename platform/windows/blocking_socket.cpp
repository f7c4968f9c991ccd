/*
 * Listens, accepts and connects over TCP with Winsock sockets that block, for callers that pass a
 * time limit instead of running an event loop. ListenBlocking gives a listener, whose Accept makes
 * connections of the same class that ConnectBlocking gives. Accept and Read first wait in WaitFor
 * for the socket to be ready, then make the blocking call. Each object owns its socket and closes
 * it when destroyed.
 */
#include "platform/blocking_socket.h"

#include "platform/windows/socket_address.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

Failure LastError() { return Fail(Error::FromSystem(WindowsErrorCode(WSAGetLastError()))); }

// The limit goes to WSAPoll in milliseconds: 0 only looks, and a negative one waits without end.
// Running out is kErrTimeout, apart from the system's errors.
Status WaitFor(SOCKET socket, bool write, std::chrono::milliseconds limit) {
  WSAPOLLFD wanted{socket, static_cast<SHORT>(write ? POLLOUT : POLLIN), 0};
  const int ready = WSAPoll(&wanted, 1, static_cast<INT>(limit.count()));
  if (ready < 0) return LastError();
  if (ready == 0) return Fail(kErrTimeout);
  return {};
}

// Winsock must be started before any socket is made, and both ways to a socket pass through here.
// Failure is INVALID_SOCKET, which the callers check.
SOCKET OpenStream(int family) {
  StartSockets();
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

class WindowsConnection final : public BlockingConnection {
 public:
  WindowsConnection(SOCKET socket, const AddrPort& peer) : socket_(socket), peer_(peer) {}
  ~WindowsConnection() override { closesocket(socket_); }

  const AddrPort& peer() const override { return peer_; }

  Result<size_t> Read(MutableBytes buffer, std::chrono::milliseconds limit) override {
    TRY(WaitFor(socket_, false, limit));
    // recv takes its length as an int, so a larger buffer is filled only in part. A count of 0 for
    // a buffer with room is the peer's end of the stream, not an error.
    const int count = recv(socket_, reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)), 0);
    if (count < 0) return LastError();
    return static_cast<size_t>(count);
  }

  // Returns once the system has taken every byte, and no limit bounds the wait. Each round drops
  // what send took: 3 GiB goes as 2147483647 bytes and, if all of those were taken, 1073741825
  // more.
  Status Write(ByteView bytes) override {
    while (!bytes.empty()) {
      const int count = send(socket_, reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)), 0);
      if (count < 0) return LastError();
      bytes = bytes.subspan(static_cast<size_t>(count));
    }
    return {};
  }

 private:
  const SOCKET socket_;
  const AddrPort peer_;
};

class WindowsListener final : public BlockingListener {
 public:
  explicit WindowsListener(SOCKET socket) : socket_(socket) {}
  ~WindowsListener() override { closesocket(socket_); }

  AddrPort address() const override {
    // Asks the system, so that a listener bound to port 0 tells the port it was given.
    SocketAddress local;
    getsockname(socket_, &local.any, &local.size);
    return ToEndpoint(local.any);
  }

  Result<std::unique_ptr<BlockingConnection>> Accept(std::chrono::milliseconds limit) override {
    TRY(WaitFor(socket_, false, limit));
    SocketAddress peer;
    const SOCKET accepted = accept(socket_, &peer.any, &peer.size);
    if (accepted == INVALID_SOCKET) return LastError();
    // An accepted socket is inheritable whatever its listener is, and a child that took it along
    // would hold the connection open after this end closes it.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return std::unique_ptr<BlockingConnection>(
        std::make_unique<WindowsConnection>(accepted, ToEndpoint(peer.any)));
  }

 private:
  const SOCKET socket_;
};

}  // namespace

// Exclusive, so that no other program can take the port over while it listens.
Result<std::unique_ptr<BlockingListener>> ListenBlocking(const AddrPort& local) {
  const SocketAddress address(local);
  const SOCKET socket = OpenStream(address.any.sa_family);
  if (socket == INVALID_SOCKET) return LastError();
  // Owns the socket from here on, so every return below closes it. LastError is evaluated before
  // that close, which could replace the error.
  auto listener = std::make_unique<WindowsListener>(socket);
  const BOOL on = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof(on));
  if (bind(socket, &address.any, address.size) != 0 || listen(socket, 16) != 0) {
    return LastError();
  }
  return std::unique_ptr<BlockingListener>(std::move(listener));
}

Result<std::unique_ptr<BlockingConnection>> ConnectBlocking(const AddrPort& remote,
                                                            std::chrono::milliseconds limit) {
  const SocketAddress address(remote);
  const SOCKET socket = OpenStream(address.any.sa_family);
  if (socket == INVALID_SOCKET) return LastError();
  auto conn = std::make_unique<WindowsConnection>(socket, remote);
  // A blocking connect would ignore the limit, so the socket doesn't block until the connection
  // stands.
  u_long nonblocking = 1;
  ioctlsocket(socket, FIONBIO, &nonblocking);
  if (connect(socket, &address.any, address.size) != 0) {
    // WSAEWOULDBLOCK means that the attempt is under way; any other error has already ended it.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return LastError();
    // A refused connection shows only among the errors.
    WSAPOLLFD wanted{socket, POLLOUT, 0};
    const int ready = WSAPoll(&wanted, 1, static_cast<INT>(limit.count()));
    if (ready < 0) return LastError();
    if (ready == 0) return Fail(kErrTimeout);
    int error = 0;
    int size = sizeof(error);
    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    if (error != 0) return Fail(Error::FromSystem(WindowsErrorCode(error)));
  }
  // Back to blocking, which Write relies on: otherwise a full send buffer would fail it instead of
  // making it wait.
  nonblocking = 0;
  ioctlsocket(socket, FIONBIO, &nonblocking);
  return std::unique_ptr<BlockingConnection>(std::move(conn));
}

}  // namespace kestrune::platform
