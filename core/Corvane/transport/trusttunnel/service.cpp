/*
 * Serves CONNECT requests over two carriers and hands the streams they open to the handlers in
 * options_. ServeConn, for TLS over TCP, and ServeQuic, for HTTP/3, each wrap an exchange in a
 * Request whose callbacks hide the HTTP version, and pass it to Handle. Handle checks the user,
 * then the method, then the target, and runs the handler to its end in the same task. mutex_
 * guards the pointer to the user table and the count of TCP requests that Drain waits on; HTTP/3
 * requests are not counted.
 */
#include "core/Corvane/transport/trusttunnel/service.h"

#include <charconv>

#include "base/scope_exit.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http/server.h"
#include "core/wire/http3/server.h"
#include "core/wire/tls/server.h"

namespace kestrune::trusttunnel {

using namespace std::chrono_literals;

// What differs between the versions of HTTP: how an answer goes out, and which stream it opens.
struct Service::Request {
  // Borrowed from the exchange, so a Request must not outlive the handler call that built it.
  const http::RequestHead& head;
  NetAddr remote;
  // An answer without a body, after which the exchange is over.
  std::function<void(int status)> refuse;
  // Answers 200 and gives the stream that the request opened.
  std::function<Result<StreamPtr>()> accept;
};

namespace {

// A TLS handshake or a request's head that takes longer than this is given up.
constexpr Duration kHandshakeTimeout = 10s;
// For the TCP side alone; HTTP/3 connections take theirs from ServiceQuicConfig.
constexpr Duration kIdleTimeout = 30s;

// The first datagram, which was read to learn the destination, and then the rest.
class FirstPacket final : public PacketStreamWrapper {
 public:
  FirstPacket(PacketStreamPtr inner, Packet first)
      : PacketStreamWrapper(std::move(inner)), first_(std::move(first)) {}
  // The exchange leaves nullopt behind, so the stored packet is given once and later calls read
  // the inner stream. An empty first datagram still counts as one. Nothing locks first_, so one
  // task at a time may read.
  Result<Packet> ReadPacket() override {
    if (first_) return *std::exchange(first_, std::nullopt);
    return inner_->ReadPacket();
  }

 private:
  std::optional<Packet> first_;
};

NetAddr Unmapped(NetAddr address) {
  if (address.IsEndpoint()) return address.endpoint().Unmap();
  return address;
}

// An authority that does not split into host and port is taken whole as the host, with port 0.
NetAddr TcpDestination(std::string_view authority) {
  const Result<HostPort> split = SplitHostPort(authority);
  if (!split) return NetAddr::FromHost(authority, 0);
  // from_chars leaves its output alone when it fails, so "example.com:70000", which overflows 16
  // bits, keeps this 0.
  uint16_t port = 0;
  (void)std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
  return Unmapped(NetAddr::FromHost(split->host, port));
}

void LogRefusal(const NetAddr& remote, std::string_view why) {
  log::Errorln("[TrustTunnel] process connection from {}: {}", remote, why);
}

}  // namespace

quic::Config ServiceQuicConfig() {
  quic::Config config;
  config.versions = {quic::kVersion1};
  config.max_idle_timeout = 74s;
  config.max_incoming_streams = quic::kMaxStreamLimit;
  config.allow_0rtt = true;
  return config;
}

tls::ServerConfig ServiceQuicTls(tls::ServerConfig tls) {
  tls.alpn = {"h3"};
  // QUIC is defined on TLS 1.3 and cannot run on an older version.
  tls.min_version = tls::kVersionTls13;
  return tls;
}

tls::ServerConfig ServiceTcpTls(tls::ServerConfig tls) {
  if (tls.alpn.empty()) tls.alpn = {"h2", "http/1.1"};
  return tls;
}

// users_ copies from options_, not from the moved-from parameter, which works because options_ is
// declared first. Later updates replace users_ only.
Service::Service(ServiceOptions options)
    : options_(std::move(options)), users_(std::make_shared<Users>(options_.users)) {}

void Service::UpdateUsers(Users users) {
  // Built before the lock is taken, so requests being verified wait only for the pointer to
  // change.
  auto table = std::make_shared<const Users>(std::move(users));
  const std::lock_guard lock(mutex_);
  users_ = std::move(table);
}

// A header that does not parse, an unknown user and a wrong password all give nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> Service::Verify(std::string_view authorization) const {
  const std::optional<http::Credentials> given = http::ParseBasicAuth(authorization);
  if (!given) return std::nullopt;
  // A share of the current table: the lookup runs without the lock, and the table stays alive if
  // UpdateUsers replaces it meanwhile.
  std::shared_ptr<const Users> users;
  {
    const std::lock_guard lock(mutex_);
    users = users_;
  }
  const auto found = users->find(given->user);
  if (found == users->end()) return std::nullopt;
  if (!crypto::ConstantTimeEqual(AsBytes(found->second), AsBytes(given->password))) {
    return std::nullopt;
  }
  return given->user;
}

void Service::Handle(Request& request) const {
  const std::optional<std::string> user = Verify(request.head.headers.Get("Proxy-Authorization"));
  if (!user) {
    request.refuse(407);
    return LogRefusal(request.remote, "authorization failed");
  }
  if (request.head.method != "CONNECT") {
    request.refuse(405);
    return LogRefusal(request.remote, "unexpected HTTP method " + request.head.method);
  }
  const std::string& target = request.head.target;
  log::Debugln("[TrustTunnel] [{}] request from {}", *user, request.remote);
  log::Debugln("[TrustTunnel] [{}] request to {}", *user, target);

  // This has to precede accept, which sends the 200; no other status can follow that.
  if (target == kIcmpTarget && !options_.on_icmp) return request.refuse(501);
  const Result<StreamPtr> accepted = request.accept();
  if (!accepted) return;
  const StreamPtr& stream = *accepted;
  // For a probe the 200 is the whole answer, and no handler runs.
  if (target == kCheckTarget) return stream->Close();
  if (target == kIcmpTarget) {
    options_.on_icmp(*user, std::make_shared<IcmpConn>(stream));
  } else if (target == kUdpTarget) {
    const PacketStreamPtr packets = NewServerPacketConn(stream);
    // The request's target names no peer for datagrams; each frame carries its own. The
    // destination is therefore known only once the client has sent one, and this waits for it.
    Result<Packet> first = packets->ReadPacket();
    if (!first) {
      packets->Close();
      return log::Errorln("[TrustTunnel] read first packet of {}: {}", request.remote,
                          first.error());
    }
    // Taken in a statement of its own because the next one moves the packet away, and the order in
    // which arguments are evaluated is not fixed. The packet itself keeps the address as it was
    // written.
    const NetAddr destination = Unmapped(first->addr);
    options_.on_packets(*user, std::make_shared<FirstPacket>(packets, *std::move(first)), *stream,
                        destination);
  } else {
    options_.on_stream(*user, stream, TcpDestination(target));
  }
  // Reached when the handler returns, so a handler has to block until it is done with the stream.
  stream->Close();
}

void Service::ServeConn(const Context& ctx, StreamPtr conn, const tls::ServerConfig& tls) const {
  // The time limit covers the handshake alone; the requests afterwards run under ctx itself.
  Result<tls::ConnPtr> secured = tls::Server(ctx.WithTimeout(kHandshakeTimeout), conn, tls);
  if (!secured) return conn->Close();
  const http::Handler handler = [this](http::Exchange& exchange) {
    {
      const std::lock_guard lock(mutex_);
      ++serving_;
    }
    // Lowers the count on every way out of the handler. With two requests under way the first to
    // end takes it from 2 to 1 silently, and the second, reaching 0, wakes Drain.
    const ScopeExit done([this] {
      const std::lock_guard lock(mutex_);
      if (--serving_ == 0) served_.NotifyAll();
    });
    Request request{
        .head = exchange.request(),
        .remote = exchange.RemoteAddr(),
        .refuse =
            [&](int status) {
              // A stranger who asks again and again and reads none of the refusals would hold the
              // connection for good once they filled what the system keeps for him.
              (void)exchange.Respond({.status = status}, {}, After(kHandshakeTimeout));
            },
        .accept = [&]() -> Result<StreamPtr> {
          if (const http::Http2StreamPtr stream = exchange.TakeHttp2Stream()) {
            TRY(stream->WriteResponse({.status = 200}));
            return StreamPtr(stream);
          }
          // HTTP/1.1 has no streams within a connection, so the tunnel takes over the whole of it
          // and the status line is written by hand.
          StreamPtr taken = TRY(exchange.TakeOver());
          TRY(taken->Write(AsBytes("HTTP/1.1 200 OK\r\n\r\n")));
          return taken;
        },
    };
    Handle(request);
  };
  http::ServeConn(ctx, *std::move(secured), handler,
                  {.head_timeout = kHandshakeTimeout, .idle_timeout = kIdleTimeout});
}

void Service::Drain(const Context& ctx) const {
  std::unique_lock lock(mutex_);
  (void)served_.Wait(lock, ctx, [this] { return serving_ == 0; });
}

void Service::ServeQuic(const Context& ctx, quic::Listener& listener) const {
  TaskGroup connections(ctx);
  const http3::Handler handler = [this](http3::ServerRequest& served) {
    http3::MessageStream& stream = *served.stream;
    Request request{
        .head = served.request.head,
        .remote = stream.RemoteAddr(),
        .refuse =
            [&](int status) {
              if (http3::Respond(stream, {.status = status})) (void)stream.CloseWrite();
            },
        .accept = [&]() -> Result<StreamPtr> {
          TRY(http3::Respond(stream, {.status = 200}));
          return StreamPtr(served.stream);
        },
    };
    Handle(request);
  };
  while (Result<quic::ConnectionPtr> accepted = listener.Accept(connections.context())) {
    const quic::ConnectionPtr connection = *accepted;
    // Set before the task is spawned, so that it is in place when the first request is served.
    tuic::SetCongestionController(*connection, options_.congestion_controller, options_.cwnd,
                                  options_.bbr_profile);
    // Connection and handler are captured by copy, as the task outlasts this turn of the loop. The
    // handler holds a plain this, so the service must outlive these tasks.
    connections.Spawn([connection, handler] {
      (void)http3::Serve(connection, handler, http3::DefaultSettings(), {}, kHandshakeTimeout);
    });
  }
  connections.Close();
}

}  // namespace kestrune::trusttunnel
