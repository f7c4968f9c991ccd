#include "core/Corvane/transport/tuic/server.h"

#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/stream_conn.h"
#include "core/Corvane/transport/tuic/v4/server.h"
#include "core/Corvane/transport/tuic/v5/protocol.h"
#include "core/Corvane/transport/tuic/v5/server.h"
#include "core/runtime/timer.h"

namespace kestrune::tuic {

namespace {
// The most that one of a client's unidirectional streams carries: a Packet, with its header.
constexpr size_t kMaxUniStream = 0xffff + 512;
constexpr Duration kUniStreamTimeout = std::chrono::seconds(30);
}  // namespace

struct Server::Versions {
  std::shared_ptr<const v4::ServerOption> v4;
  std::shared_ptr<const v5::ServerOption> v5;
  std::string congestion_controller;
  Duration authentication_timeout;
  int cwnd = 0;
  std::string bbr_profile;
};

Result<std::shared_ptr<Server>> Server::New(ServerOption option, PacketStreamPtr socket) {
  auto versions = std::make_shared<Versions>();
  if (!option.tokens.empty()) {
    versions->v4 = std::make_shared<v4::ServerOption>(
        v4::ServerOption{option.handlers, option.tokens, option.max_udp_relay_packet_size});
  }
  if (!option.users.empty()) {
    versions->v5 = std::make_shared<v5::ServerOption>(
        v5::ServerOption{option.handlers, option.users,
                         std::min(option.max_udp_relay_packet_size, v5::kMaxFragmentPayload)});
  }
  versions->congestion_controller = option.congestion_controller;
  versions->authentication_timeout = option.authentication_timeout;
  versions->cwnd = option.cwnd;
  versions->bbr_profile = option.bbr_profile;
  quic::ListenerPtr listener = TRY(quic::Listen(std::move(socket), option.tls, option.quic));
  return std::shared_ptr<Server>(new Server(std::move(listener), std::move(versions)));
}

Server::Server(quic::ListenerPtr listener, std::shared_ptr<const Versions> versions)
    : listener_(std::move(listener)), versions_(std::move(versions)) {}

Server::~Server() { Close(); }

Status Server::Serve() {
  for (;;) {
    quic::ConnectionPtr connection = TRY(listener_->AcceptEarly(tasks_.context()));
    SetCongestionController(*connection, versions_->congestion_controller, versions_->cwnd,
                            versions_->bbr_profile);
    tasks_.Spawn([this, connection = std::move(connection)] { HandleConnection(connection); });
  }
}

void Server::Close() {
  listener_->Close();
  tasks_.Close();
}

void Server::HandleConnection(const quic::ConnectionPtr& connection) {
  const UUID id = NewUUIDV4();
  ServerHandlerPtr handlers[2];  // by version: 4, then 5
  if (versions_->v4) handlers[0] = v4::NewServerHandler(versions_->v4, connection, id);
  if (versions_->v5) handlers[1] = v5::NewServerHandler(versions_->v5, connection, id);
  const auto by_version = [handlers](ByteView bytes) -> ServerHandler* {
    if (bytes.empty() || bytes[0] < 4 || bytes[0] > 5) return nullptr;
    return handlers[bytes[0] - 4].get();
  };
  const Context& ctx = connection->context();
  // Until some version has authenticated, each stream waits for the verdict in a task of its own,
  // and a stranger need not stop at the streams that a client would open.
  const auto beyond_share = [handlers](size_t& early) {
    for (const ServerHandlerPtr& handler : handlers) {
      if (handler && handler->AuthOk()) return false;
    }
    return ++early > kStreamsBeforeAuthentication;
  };

  tasks_.Spawn([this, connection, by_version, beyond_share] {
    const Context& ctx = connection->context();
    Result<quic::StreamPtr> accepted;
    size_t early = 0;
    while ((accepted = connection->AcceptStream(ctx))) {
      if (beyond_share(early)) {
        (*accepted)->CancelRead(0);
        (*accepted)->CancelWrite(0);
        continue;
      }
      tasks_.Spawn([connection, by_version, stream = std::move(*accepted)] {
        auto conn = NewBufferedConn(std::make_shared<StreamConn>(stream, connection->LocalAddr(),
                                                                 connection->RemoteAddr()));
        const Result<MutableBytes> first = conn->Peek(1);
        ServerHandler* handler = first ? by_version(*first) : nullptr;
        if (handler == nullptr) return conn->Close();
        handler->HandleStream(std::move(conn));
      });
    }
  });
  tasks_.Spawn([this, connection, by_version, beyond_share] {
    const Context& ctx = connection->context();
    Result<quic::StreamPtr> accepted;
    size_t early = 0;
    while ((accepted = connection->AcceptUniStream(ctx))) {
      if (beyond_share(early)) {
        (*accepted)->CancelRead(0);
        continue;
      }
      tasks_.Spawn([by_version, stream = std::move(*accepted)] {
        stream->SetReadDeadline(After(kUniStreamTimeout));
        const Result<Bytes> content = ReadAll(*stream, kMaxUniStream);
        stream->CancelRead(0);
        if (!content) return;
        if (ServerHandler* handler = by_version(*content)) handler->HandleUniStream(*content);
      });
    }
  });
  tasks_.Spawn([connection, by_version] {
    const Context& ctx = connection->context();
    Result<Buffer> datagram;
    while ((datagram = connection->ReceiveDatagram(ctx))) {
      if (ServerHandler* handler = by_version(datagram->view())) {
        handler->HandleMessage(datagram->view());
      }
    }
  });

  // A connection may come before its handshake is done: the client's time starts once it is.
  (void)connection->WaitHandshake(ctx.WithTimeout(connection->config().handshake_idle_timeout));
  if (!Sleep(ctx, versions_->authentication_timeout)) return;
  for (const ServerHandlerPtr& handler : handlers) {
    if (handler && handler->AuthOk()) return;
  }
  for (const ServerHandlerPtr& handler : handlers) {
    if (handler) handler->HandleTimeout();
  }
}

}  // namespace kestrune::tuic
