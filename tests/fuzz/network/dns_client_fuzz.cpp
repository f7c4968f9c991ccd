// What an upstream DNS server, or anybody who can answer in its place, sends the engine's resolver:
// the input after its first byte is a list of answers, each after its two-byte length, and every
// upstream answers each query that it is sent with all of them in turn, as datagrams or over a
// connection, under the query's id. The first byte picks what is looked up, the upstreams (over
// UDP, over TCP, both, or a fallback for private addresses), and whether IPv6 is asked for. Each
// look-up is made twice, the second time from the cache, and a reply must answer what was asked.
//
// With the first byte's high bit the upstreams are encrypted ones, behind TLS that a server of
// ours shakes hands on in memory: over TLS, answered as over TCP; over HTTPS on HTTP/1.1, where
// each request is answered with the next answer of the list as it stands, as the whole response
// with its status line, its head and its body; over HTTPS on HTTP/2, where our HTTP server answers
// each request with the next answer as its body, under the query's id; or over TLS and HTTP/1.1
// both. With the bit below the high one as well, they are QUIC upstreams on this machine's
// loopback, served by listeners of ours: over QUIC, where each query's stream is answered with the
// next answer as it stands, its length included; over HTTP/3, answered as over HTTP/2; over both;
// or over QUIC and HTTP/1.1. The upstreams over HTTPS and QUIC take the answers in turn, whichever
// connection asks.
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/constant/dialer.h"
#include "core/Corvane/dns/name_server.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/dns/message.h"
#include "core/wire/http/server.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/tls/server.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

// The answers of the run under way, and how many of them the upstreams over HTTPS have given.
ByteView answers;
std::atomic<size_t> answered = 0;

Result<ByteView> NextAnswer() {
  ByteReader list(answers);
  for (size_t skipped = answered++; skipped > 0; --skipped) TRY(list.Prefixed(2));
  return list.Prefixed(2);
}

// One upstream's end of a socket or a connection.
class Upstream final : public PeerEnd<Stream> {
 public:
  explicit Upstream(bool framed) : framed_(framed) {}

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    ByteReader query(bytes);
    if (framed_) (void)query.U16();
    const Result<uint16_t> id = query.U16();
    if (!id) return {};
    for (ByteReader list(answers); const Result<ByteView> answer = list.Prefixed(2);) {
      Bytes reply = ToBytes(*answer);
      if (reply.size() >= 2) StoreBigEndian<uint16_t>(reply, *id);
      if (framed_)
        reply.insert(reply.begin(), {uint8_t(answer->size() >> 8), uint8_t(answer->size())});
      replies_.push_back(std::move(reply));
    }
    return {};
  }

  // A datagram at a time, or what the connection holds; then the socket is closed.
  Result<size_t> Read(MutableBytes buffer) override {
    const std::lock_guard lock(mutex_);
    if (replies_.empty()) return Fail(framed_ ? kErrEof : kErrClosed);
    Bytes& next = replies_.front();
    const size_t taken = std::min(buffer.size(), next.size());
    CopyBytes(buffer, ByteView(next).first(taken));
    if (framed_ && taken < next.size()) {
      next.erase(next.begin(), next.begin() + taken);
    } else {
      replies_.pop_front();
    }
    return taken;
  }

  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::V4(192, 0, 2, 53), 53}; }

 private:
  const bool framed_;
  std::deque<Bytes> replies_;
};

constexpr uint16_t kTlsPort = 853, kHttp1Port = 443, kHttp2Port = 8443;

const tls::ServerConfig& ServerTls(uint16_t port) {
  static const auto* const configs = [] {
    auto* made = new std::map<uint16_t, tls::ServerConfig>();
    const tls::ServerConfig base = TestAuthority().ServerConfig({"192.0.2.53"});
    for (const auto& [port, alpn] : {std::pair(kTlsPort, ""), std::pair(kHttp1Port, "http/1.1"),
                                     std::pair(kHttp2Port, "h2")}) {
      tls::ServerConfig& config = (*made)[port] = base;
      if (*alpn != 0) config.alpn = {alpn};
    }
    return made;
  }();
  return configs->at(port);
}

// Over HTTP/1.1, the next answer is the whole response to the request, after which the server
// closes the connection, as the upstream over TCP does once it has answered: a client that waits
// for more than was sent would otherwise wait out its time-out.
void AnswerRaw(Stream& conn) {
  std::array<uint8_t, 4096> request;
  if (!conn.Read(request)) return;
  if (const Result<ByteView> answer = NextAnswer()) (void)conn.Write(*answer);
}

// The body of an answer to a query over HTTP: the next answer, under the query's id.
std::optional<Bytes> BodyFor(ByteView query) {
  const Result<ByteView> answer = NextAnswer();
  if (!answer) return std::nullopt;
  Bytes body = ToBytes(*answer);
  if (body.size() >= 2 && query.size() >= 2) std::copy_n(query.begin(), 2, body.begin());
  return body;
}

// Over HTTP/2, our server answers with the next answer as the body, under the query's id.
void AnswerOverHttp2(const Context& ctx, const StreamPtr& conn) {
  http::ServeConn(ctx, conn, [&](http::Exchange& exchange) {
    const Result<Bytes> query = ReadAll(exchange, 65535);
    const std::optional<Bytes> body = query ? BodyFor(*query) : std::nullopt;
    if (!body) return (void)exchange.RespondText(404, "no answer");
    (void)exchange.Respond({.headers = {{"Content-Type", "application/dns-message"}}},
                           AsText(*body));
  });
}

// An upstream's end of a connection under TLS: it speaks TLS's plain side as the upstream over
// TCP does, answering one query and closing, or HTTP.
void ServeTls(const Context& ctx, StreamPtr conn, uint16_t port) {
  const Result<tls::ConnPtr> session = tls::Server(ctx, std::move(conn), ServerTls(port));
  if (!session) return;
  if (port == kHttp1Port) {
    AnswerRaw(**session);
  } else if (port == kHttp2Port) {
    AnswerOverHttp2(ctx, *session);
  } else {
    Upstream upstream(true);
    std::array<uint8_t, 4096> query;
    if (const Result<size_t> read = (*session)->Read(query)) {
      (void)upstream.Write(ByteView(query).first(*read));
      for (std::array<uint8_t, 4096> reply; const Result<size_t> taken = upstream.Read(reply);) {
        if (!(*session)->Write(ByteView(reply).first(*taken))) break;
      }
    }
  }
  (*session)->Close();
}

// A QUIC upstream on the loopback, for the process's life: a listener for one ALPN, each of whose
// connections `serve` serves on a task of its own.
class QuicUpstream {
 public:
  QuicUpstream(std::string alpn, std::function<void(const quic::ConnectionPtr&)> serve) {
    tls::ServerConfig tls = TestAuthority().ServerConfig({"127.0.0.1"});
    tls.alpn = {std::move(alpn)};
    PacketStreamPtr socket = ListenUdp(AddrPort{IpAddr::LoopbackV4(), 0}).value();
    address_ = socket->LocalAddr().ToString();
    listener_ = quic::Listen(std::move(socket), tls, {}).value();
    Spawn([this, serve = std::move(serve)] {
      while (const Result<quic::ConnectionPtr> connection = listener_->Accept({})) {
        {
          const std::lock_guard lock(mutex_);
          connections_.push_back(*connection);
        }
        Spawn([serve, connection = *connection] { serve(connection); });
      }
    });
  }

  const std::string& address() const { return address_; }

  // Ends the connections of the run under way, which their clients may leave to the idle time-out.
  void CloseConnections() const {
    const std::lock_guard lock(mutex_);
    for (const quic::ConnectionPtr& connection : connections_) connection->CloseWithError(0, "");
    connections_.clear();
  }

 private:
  std::string address_;
  quic::ListenerPtr listener_;
  mutable std::mutex mutex_;
  mutable std::vector<quic::ConnectionPtr> connections_;
};

void AnswerOverQuic(const quic::ConnectionPtr& connection) {
  while (const Result<quic::StreamPtr> stream = connection->AcceptStream(connection->context())) {
    Spawn([stream = *stream] {
      if (ReadAll(*stream, 65537)) {
        if (const Result<ByteView> answer = NextAnswer()) (void)stream->Write(*answer);
      }
      (void)stream->CloseWrite();
    });
  }
}

void AnswerOverHttp3(const quic::ConnectionPtr& connection) {
  (void)http3::Serve(connection, [](http3::ServerRequest& served) {
    const Result<Bytes> query = ReadAll(*served.stream, 65535);
    const std::optional<Bytes> body = query ? BodyFor(*query) : std::nullopt;
    if (!http3::Respond(*served.stream, {.status = body ? 200 : 404,
                                         .headers = {{"content-type", "application/dns-message"}}}))
      return;
    if (body) (void)served.stream->Write(*body);
    (void)served.stream->CloseWrite();
  });
}

const QuicUpstream& OverQuic() {
  static const auto* const upstream = new QuicUpstream("doq", AnswerOverQuic);
  return *upstream;
}

const QuicUpstream& OverHttp3() {
  static const auto* const upstream = new QuicUpstream("h3", AnswerOverHttp3);
  return *upstream;
}

class Dialer final : public kestrune::Dialer {
 public:
  Result<StreamPtr> DialContext(const Context&, std::string_view network,
                                const NetAddr& to) override {
    if (to.port() == 53) return std::make_shared<Upstream>(network == "tcp");
    auto [ours, theirs] = Pipe(1 << 16);
    // Bounded, so that a client that never lets go of its end holds the run for no longer.
    Spawn([ctx = Context().WithTimeout(std::chrono::seconds(5)), theirs = theirs, to] {
      ServeTls(ctx, theirs, to.port());
    });
    return ours;
  }
  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                       const AddrPort& to) override {
    if (!to.addr.IsLoopback()) return Fail(kErrUnsupported);
    return ListenUdp(AddrPort{IpAddr::LoopbackV4(), 0});
  }
};

struct PrivateRanges final : IpMatcher {
  bool MatchIp(const IpAddr& ip) const override { return ip.IsPrivate(); }
};

std::vector<dns::NameServer> EncryptedUpstreams(uint8_t choice) {
  const std::map<std::string, std::string, std::less<>> params = {{"skip-cert-verify", "true"},
                                                                  {"disable-reuse", "true"}};
  const dns::NameServer tls{.net = "tls", .addr = "192.0.2.53:853", .params = params},
      http1{.net = "https", .addr = "https://192.0.2.53/dns-query", .params = params},
      http2{.net = "https", .addr = "https://192.0.2.53:8443/dns-query", .params = params};
  if (choice & 0x40) {
    std::map<std::string, std::string, std::less<>> h3 = params;
    h3.emplace("h3", "true");
    const dns::NameServer quic{.net = "quic", .addr = OverQuic().address(), .params = params},
        http3{.net = "https",
              .addr = fmt::format("https://{}/dns-query", OverHttp3().address()),
              .params = h3};
    const std::vector<dns::NameServer> over_quic[] = {
        {quic}, {http3}, {quic, http3}, {quic, http1}};
    return over_quic[choice >> 2 & 3];
  }
  const std::vector<dns::NameServer> over_tcp[] = {{tls}, {http1}, {http2}, {tls, http1}};
  return over_tcp[choice >> 2 & 3];
}

dns::Config Upstreams(uint8_t choice) {
  const dns::NameServer udp{.addr = "192.0.2.53:53"}, tcp{.net = "tcp", .addr = "192.0.2.54:53"};
  dns::Config config{.ipv6 = (choice & 0x10) != 0};
  if (choice & 0x80) {
    config.main = EncryptedUpstreams(choice);
    return config;
  }
  switch (choice >> 2 & 3) {
    case 0:
      config.main = {udp};
      break;
    case 1:
      config.main = {tcp};
      break;
    case 2:
      config.main = {udp, tcp};
      break;
    default:
      config.main = {udp};
      config.fallback = {tcp};
      config.fallback_ip_filter = {std::make_shared<PrivateRanges>()};
  }
  return config;
}

void LookUp(resolver::Resolver& resolver, uint8_t choice) {
  constexpr std::string_view kName = "name.test";
  switch (choice & 3) {
    case 0:
      (void)resolver.LookupIP({}, kName);
      break;
    case 1:
      (void)resolver.LookupIPv4({}, kName);
      break;
    case 2:
      (void)resolver.LookupIPv6({}, kName);
      break;
    default: {
      constexpr uint16_t kTypes[] = {dns::kTypeHTTPS, dns::kTypeTXT, dns::kTypeCNAME, 15 /* MX */};
      const dns::Message query = dns::Message::Query(kName, kTypes[choice >> 5 & 3]).value();
      // Only a reply to the question asked is taken, whatever else the upstreams send.
      const Result<dns::Message> reply = resolver.ExchangeContext({}, query);
      if (reply && (reply->id() != query.id() || !reply->question() ||
                    reply->question()->Key() != query.question()->Key())) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    log::SetLevel(log::LogLevel::kSilent);
    resolver::SetUseSystemHosts(false);
    dns::SetDialerFactory([](auto, auto, auto) -> DialerPtr { return std::make_shared<Dialer>(); });
    // Their tasks last as long as the process, and so start before the runs that count theirs.
    (void)OverQuic();
    (void)OverHttp3();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const TasksSettle settle;
  answers = ByteView(data, size).subspan(1);
  answered = 0;
  {
    const resolver::ResolverPtr resolver = dns::NewResolver(Upstreams(data[0])).main;
    for (int i = 0; i < 2; ++i) LookUp(*resolver, data[0]);
  }
  OverQuic().CloseConnections();
  OverHttp3().CloseConnections();
  return 0;
}

}  // namespace kestrune::test
