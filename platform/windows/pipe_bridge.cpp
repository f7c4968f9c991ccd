#include "platform/windows/pipe_bridge.h"

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/scope_exit.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/socket_address.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

constexpr DWORD kBufferSize = 64 * 1024;

Failure SocketFailure(std::string_view call) {
  return Fail(Error::FromSystem(WindowsErrorCode(WSAGetLastError())).Wrap(call));
}

// One overlapped operation at a time on each handle and direction.
struct Pending {
  OVERLAPPED overlapped{};
  bool active = false;
  std::array<char, kBufferSize> buffer;

  Pending() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Pending() { CloseHandle(overlapped.hEvent); }
};

// A pipe has no half-close. Where both ends read it in message mode, as ours do, an empty message
// stands for one; a pipe of bytes can only be closed whole, and ends the relay.
class Relay {
 public:
  Relay(HANDLE pipe, SOCKET socket, bool messages)
      : pipe_(pipe), socket_(socket), messages_(messages) {}

  ~Relay() {
    CancelIoEx(pipe_, nullptr);
    CancelIoEx(reinterpret_cast<HANDLE>(socket_), nullptr);
    DWORD ignored = 0;
    for (Pending* pending : {&from_pipe_, &from_socket_}) {
      if (pending->active) {
        GetOverlappedResult(pending == &from_pipe_ ? pipe_ : reinterpret_cast<HANDLE>(socket_),
                            &pending->overlapped, &ignored, TRUE);
      }
    }
    CloseHandle(pipe_);
    closesocket(socket_);
  }

  // Until either side fails or closes, or both have sent all they will.
  void Run() {
    while (!(pipe_ended_ && socket_ended_) && StartReads()) {
      HANDLE events[2];
      Pending* sources[2];
      DWORD count = 0;
      for (Pending* pending : {&from_pipe_, &from_socket_}) {
        if (pending->active) {
          sources[count] = pending;
          events[count++] = pending->overlapped.hEvent;
        }
      }
      const DWORD which = WaitForMultipleObjects(count, events, FALSE, INFINITE);
      if (which >= WAIT_OBJECT_0 + count) return;
      const bool passed =
          sources[which - WAIT_OBJECT_0] == &from_pipe_ ? PassFromPipe() : PassFromSocket();
      if (!passed) return;
    }
  }

 private:
  bool StartReads() {
    if (!from_pipe_.active && !pipe_ended_) {
      ResetEvent(from_pipe_.overlapped.hEvent);
      if (!ReadFile(pipe_, from_pipe_.buffer.data(), kBufferSize, nullptr,
                    &from_pipe_.overlapped) &&
          GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
        return false;
      }
      from_pipe_.active = true;
    }
    if (!from_socket_.active && !socket_ended_) {
      ResetEvent(from_socket_.overlapped.hEvent);
      WSABUF part{kBufferSize, from_socket_.buffer.data()};
      DWORD flags = 0;
      if (WSARecv(socket_, &part, 1, nullptr, &flags,
                  reinterpret_cast<WSAOVERLAPPED*>(&from_socket_.overlapped), nullptr) != 0 &&
          WSAGetLastError() != WSA_IO_PENDING) {
        return false;
      }
      from_socket_.active = true;
    }
    return true;
  }

  bool PassFromPipe() {
    DWORD count = 0;
    from_pipe_.active = false;
    // A message longer than the buffer comes in parts.
    if (!GetOverlappedResult(pipe_, &from_pipe_.overlapped, &count, FALSE) &&
        GetLastError() != ERROR_MORE_DATA) {
      return false;
    }
    if (count == 0) {
      if (!messages_) return false;
      pipe_ended_ = true;
      return shutdown(socket_, SD_SEND) == 0;
    }
    for (DWORD sent = 0; sent < count;) {
      WSABUF part{count - sent, from_pipe_.buffer.data() + sent};
      DWORD done = 0;
      if (!WriteWhole(
              reinterpret_cast<HANDLE>(socket_),
              [&](OVERLAPPED& overlapped) {
                return WSASend(socket_, &part, 1, nullptr, 0,
                               reinterpret_cast<WSAOVERLAPPED*>(&overlapped), nullptr) == 0 ||
                       WSAGetLastError() == WSA_IO_PENDING;
              },
              done) ||
          done == 0) {
        return false;
      }
      sent += done;
    }
    return true;
  }

  bool PassFromSocket() {
    DWORD count = 0;
    from_socket_.active = false;
    if (!GetOverlappedResult(reinterpret_cast<HANDLE>(socket_), &from_socket_.overlapped, &count,
                             FALSE)) {
      return false;
    }
    if (count == 0) {
      if (!messages_) return false;
      socket_ended_ = true;
      return PassToPipe(0);
    }
    return PassToPipe(count);
  }

  bool PassToPipe(DWORD count) {
    DWORD sent = 0;
    do {
      DWORD done = 0;
      if (!WriteWhole(
              pipe_,
              [&](OVERLAPPED& overlapped) {
                return WriteFile(pipe_, from_socket_.buffer.data() + sent, count - sent, nullptr,
                                 &overlapped) ||
                       GetLastError() == ERROR_IO_PENDING;
              },
              done) ||
          (done == 0 && count > 0)) {
        return false;
      }
      sent += done;
    } while (sent < count);
    return true;
  }

  template <typename Start>
  bool WriteWhole(HANDLE handle, Start start, DWORD& done) {
    write_.overlapped.Internal = write_.overlapped.InternalHigh = 0;
    ResetEvent(write_.overlapped.hEvent);
    return start(write_.overlapped) && GetOverlappedResult(handle, &write_.overlapped, &done, TRUE);
  }

  const HANDLE pipe_;
  const SOCKET socket_;
  const bool messages_;
  bool pipe_ended_ = false;
  bool socket_ended_ = false;
  Pending from_pipe_, from_socket_, write_;
};

// Reads the pipe in message mode where its server made it of messages.
bool ReadAsMessages(HANDLE pipe) {
  DWORD flags = 0;
  if (!GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) ||
      (flags & PIPE_TYPE_MESSAGE) == 0) {
    return false;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

std::mutex bridges_mutex;
std::map<SocketHandle, ULONG> bridged_servers;

}  // namespace

Status BridgeToPipe(SocketHandle socket, const std::string& name) {
  StartSockets();
  // Identification alone: the app may learn who connects, but cannot act as this process.
  const HANDLE pipe =
      CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Fail(LastWindowsError());
  ScopeExit close_pipe([pipe] { CloseHandle(pipe); });

  const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return SocketFailure("socket");
  const ScopeExit close_listener([listener] { closesocket(listener); });
  SocketAddress address(AddrPort(IpAddr::LoopbackV4(), 0));
  if (bind(listener, &address.any, address.size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, &address.any, &address.size) != 0) {
    return SocketFailure("listen");
  }
  const SOCKET own = static_cast<SOCKET>(socket);
  if (connect(own, &address.any, address.size) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    return SocketFailure("connect");
  }
  SocketAddress mine;
  if (getsockname(own, &mine.any, &mine.size) != 0) return SocketFailure("connect");

  // Another program of this machine may connect too; only our own socket is let through.
  SOCKET inner = INVALID_SOCKET;
  for (int tries = 0; tries < 8 && inner == INVALID_SOCKET; ++tries) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval limit{1, 0};
    if (select(0, &readable, nullptr, nullptr, &limit) != 1) return SocketFailure("accept");
    SocketAddress peer;
    const SOCKET accepted = accept(listener, &peer.any, &peer.size);
    if (accepted == INVALID_SOCKET) continue;
    if (ToEndpoint(peer.any) == ToEndpoint(mine.any)) {
      inner = accepted;
    } else {
      closesocket(accepted);
    }
  }
  if (inner == INVALID_SOCKET) return Fail("connect: the bridge to the pipe was taken");

  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(own, &writable);
  timeval limit{1, 0};
  if (select(0, nullptr, &writable, nullptr, &limit) != 1) {
    closesocket(inner);
    return SocketFailure("connect");
  }
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe, &server)) {
    const std::lock_guard lock(bridges_mutex);
    bridged_servers[socket] = server;
  }
  close_pipe.Dismiss();
  std::thread([relay = std::make_unique<Relay>(pipe, inner, ReadAsMessages(pipe))] {
    relay->Run();
  }).detach();
  return {};
}

Result<int64_t> BridgedPipeServer(SocketHandle socket) {
  const std::lock_guard lock(bridges_mutex);
  const auto found = bridged_servers.find(socket);
  if (found == bridged_servers.end()) return Fail("no pipe's server is known of the socket");
  return found->second;
}

void ForgetBridge(SocketHandle socket) {
  const std::lock_guard lock(bridges_mutex);
  bridged_servers.erase(socket);
}

namespace {

void Forget(SocketHandle listener, const void* server);

// One thread for each served pipe: it makes an instance, waits for a client or the end, and hands
// the client to a relay of its own.
struct Server {
  std::wstring name;
  SocketHandle handle;
  AddrPort listener;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex mutex;
  std::set<AddrPort> bridges;

  ~Server() { CloseHandle(stop); }

  void Forget() const { ::kestrune::platform::Forget(handle, this); }

  // The first one fails where another program serves the name already.
  HANDLE MakeInstance(bool first) const {
    return CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
        OwnerOnlyAttributes(false).value_or(nullptr));
  }

  void Run(HANDLE first) {
    for (HANDLE pipe = first;; pipe = MakeInstance(false)) {
      if (pipe == INVALID_HANDLE_VALUE) return;
      OVERLAPPED connecting{};
      connecting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      const bool connected = ConnectNamedPipe(pipe, &connecting) ||
                             GetLastError() == ERROR_PIPE_CONNECTED ||
                             (GetLastError() == ERROR_IO_PENDING && Wait(connecting.hEvent));
      if (!connected) {
        CancelIoEx(pipe, &connecting);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &connecting, &ignored, TRUE);
      }
      CloseHandle(connecting.hEvent);
      if (!connected || WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        CloseHandle(pipe);
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0 || !ListenerIsThere()) return Forget();
        continue;
      }
      if (!Hand(pipe)) return Forget();
    }
  }

  // Whether the client came before the end. A listener that was closed without a word is noticed
  // within a second.
  bool Wait(HANDLE connected) {
    const HANDLE events[] = {connected, stop};
    while (true) {
      const DWORD which = WaitForMultipleObjects(2, events, FALSE, 1000);
      if (which != WAIT_TIMEOUT) return which == WAIT_OBJECT_0;
      if (!ListenerIsThere()) return false;
    }
  }

  bool ListenerIsThere() const {
    SocketAddress local;
    return getsockname(static_cast<SOCKET>(handle), &local.any, &local.size) == 0 &&
           ToEndpoint(local.any) == listener;
  }

  // False once the listener is gone.
  bool Hand(HANDLE pipe) {
    const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    const SocketAddress address(listener), any(AddrPort(IpAddr::LoopbackV4(), 0));
    SocketAddress own;
    // Bound first, so that the listener knows the bridge before it connects.
    if (socket == INVALID_SOCKET || bind(socket, &any.any, any.size) != 0 ||
        getsockname(socket, &own.any, &own.size) != 0) {
      if (socket != INVALID_SOCKET) closesocket(socket);
      CloseHandle(pipe);
      return true;
    }
    const AddrPort bridge = ToEndpoint(own.any);
    {
      const std::lock_guard lock(mutex);
      bridges.insert(bridge);
    }
    if (connect(socket, &address.any, address.size) != 0) {
      // A listener whose queue is full refuses the connection: that client alone is turned away,
      // and its address lets nobody else in. Giving up the pipe would also end the check of who
      // comes to the listener.
      {
        const std::lock_guard lock(mutex);
        bridges.erase(bridge);
      }
      closesocket(socket);
      CloseHandle(pipe);
      return ListenerIsThere();
    }
    std::thread([relay = std::make_unique<Relay>(pipe, socket, true)] { relay->Run(); }).detach();
    return true;
  }
};

std::mutex servers_mutex;
std::map<SocketHandle, std::shared_ptr<Server>> servers;

void Forget(SocketHandle listener, const void* server) {
  const std::lock_guard lock(servers_mutex);
  const auto found = servers.find(listener);
  if (found != servers.end() && found->second.get() == server) servers.erase(found);
}

}  // namespace

Status ServePipe(SocketHandle listener, const std::string& name) {
  StartSockets();
  const SOCKET native = static_cast<SOCKET>(listener);
  SocketAddress address(AddrPort(IpAddr::LoopbackV4(), 0));
  if (bind(native, &address.any, address.size) != 0 || listen(native, SOMAXCONN) != 0 ||
      getsockname(native, &address.any, &address.size) != 0) {
    return SocketFailure("listen");
  }
  auto server = std::make_shared<Server>();
  server->name = Wide(name);
  server->handle = listener;
  server->listener = ToEndpoint(address.any);
  // Asking whether a pipe of the name is there takes none of its connections.
  if (WaitNamedPipeW(server->name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Fail("listen {}: {}", name, Error(kErrAddressInUse));
  }
  const HANDLE first = server->MakeInstance(true);
  if (first == INVALID_HANDLE_VALUE) return Fail(LastWindowsError().Wrap("listen " + name));
  std::thread([server, first] { server->Run(first); }).detach();
  const std::lock_guard lock(servers_mutex);
  servers[listener] = std::move(server);
  return {};
}

bool IsFromPipe(SocketHandle listener, const AddrPort& peer) {
  std::shared_ptr<Server> server;
  {
    const std::lock_guard lock(servers_mutex);
    const auto found = servers.find(listener);
    if (found == servers.end()) return true;
    // The handle of a listener that was closed elsewhere may name another one by now.
    SocketAddress local;
    if (getsockname(static_cast<SOCKET>(listener), &local.any, &local.size) != 0 ||
        ToEndpoint(local.any) != found->second->listener) {
      SetEvent(found->second->stop);
      servers.erase(found);
      return true;
    }
    server = found->second;
  }
  const std::lock_guard lock(server->mutex);
  // The whole address, since anybody may connect from another loopback address with the port.
  return server->bridges.erase(peer.Unmap()) > 0;
}

void StopServingPipe(SocketHandle listener) {
  const std::lock_guard lock(servers_mutex);
  const auto found = servers.find(listener);
  if (found == servers.end()) return;
  SetEvent(found->second->stop);
  servers.erase(found);
}

}  // namespace kestrune::platform
