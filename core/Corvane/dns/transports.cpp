#include "core/Corvane/dns/transports.h"

#include "base/scope_exit.h"
#include "core/Corvane/component/pool/pool.h"
#include "core/runtime/sync.h"
#include "core/wire/dns/framing.h"
#include "core/wire/tls/client.h"
#include "platform/random.h"

namespace kestrune::dns {
namespace {

constexpr size_t kLargestUdpReply = 4096;
constexpr Duration kResendInterval = 2s;
constexpr Duration kIdleConnectionAge = 30s;
constexpr Duration kRediscoverAfterFailure = 5s;
constexpr uint16_t kPort = 53;

class StreamClient final : public Client {
 public:
  StreamClient(NetAddr server, DialerPtr dialer, std::optional<tls::ClientConfig> tls, bool reuse)
      : server_(std::move(server)),
        dialer_(std::move(dialer)),
        tls_(std::move(tls)),
        idle_([](const Context&) { return StreamPtr(); },
              {.size = reuse ? 8u : 0u, .age = kIdleConnectionAge}) {}

  std::string Address() const override {
    return fmt::format("{}://{}", tls_ ? "tls" : "tcp", server_);
  }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    // A kept connection may have been closed by the server, or have died with the network.
    if (const StreamPtr kept = *idle_.GetContext(ctx)) {
      Result<Message> reply = Exchange(ctx.WithTimeout(kResendInterval), kept, query);
      if (reply || ctx.IsDone()) return reply;
    }
    const StreamPtr fresh = TRY(Dial(ctx));
    return Exchange(ctx, fresh, query);
  }

  void ResetConnection() override { idle_.Clear(); }

 private:
  Result<StreamPtr> Dial(const Context& ctx) {
    StreamPtr conn = TRY(dialer_->DialContext(ctx, "tcp", server_));
    if (!tls_) return conn;
    return TRY(tls::Client(ctx, std::move(conn), *tls_));
  }

  Result<Message> Exchange(const Context& ctx, const StreamPtr& conn, const Message& query) {
    const Bytes wire = TRY(query.Pack());
    Result<Message> reply = SetupContextForConn(ctx, *conn, [&]() -> Result<Message> {
      TRY(WriteFramed(*conn, wire));
      const Bytes received = TRY(ReadFramed(*conn));
      return ParseReply(received, query);
    });
    if (reply) idle_.Put(conn);
    return reply;
  }

  const NetAddr server_;
  const DialerPtr dialer_;
  const std::optional<tls::ClientConfig> tls_;
  pool::Pool<StreamPtr> idle_;
};

class UdpClient final : public Client {
 public:
  UdpClient(const NetAddr& server, const DialerPtr& dialer)
      : server_(server), dialer_(dialer), over_tcp_(server, dialer, std::nullopt, false) {}

  std::string Address() const override { return fmt::format("udp://{}", server_); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    // A port and an id of its own for each exchange, whatever id the asker chose, are what a forger
    // has to guess.
    Message sent = query;
    sent.set_id(LoadBigEndian<uint16_t>(platform::RandomArray<2>()));
    std::optional<Message> reply = TRY(Exchange(ctx, sent));
    if (!reply || reply->flags().truncated) return over_tcp_.ExchangeContext(ctx, query);
    reply->set_id(query.id());
    return *std::move(reply);
  }

 private:
  // Nothing for a truncated reply that was cut too short to be read.
  Result<std::optional<Message>> Exchange(const Context& ctx, const Message& query) {
    const Bytes wire = TRY(query.Pack());
    const StreamPtr conn = TRY(dialer_->DialContext(ctx, "udp", server_));
    const ScopeExit close([&] { conn->Close(); });
    Buffer room(std::max(kLargestUdpReply, query.MaxUdpSize()));
    while (true) {
      Result<std::optional<Message>> reply = SetupContextForConn(
          ctx.WithTimeout(kResendInterval), *conn, [&]() -> Result<std::optional<Message>> {
            TRY(conn->Write(wire));
            while (true) {
              const ByteView received = room.view().first(TRY(conn->Read(room)));
              if (auto parsed = ParseReply(received, query)) return *std::move(parsed);
              if (IsTruncatedReplyTo(received, query)) return std::nullopt;
            }
          });
      if (reply || !reply.error().IsTimeout() || ctx.IsDone()) return reply;
    }
  }

  // A server may cut a reply that is too long anywhere, even inside a record, and leave only its
  // header to say so.
  static bool IsTruncatedReplyTo(ByteView wire, const Message& query) {
    constexpr size_t kHeaderSize = 12;
    constexpr uint8_t kResponse = 0x80, kTruncated = 0x02;
    return wire.size() >= kHeaderSize && LoadBigEndian<uint16_t>(wire) == query.id() &&
           (wire[2] & kResponse) != 0 && (wire[2] & kTruncated) != 0;
  }

  const NetAddr server_;
  const DialerPtr dialer_;
  StreamClient over_tcp_;
};

class DiscoveringClient final : public Client {
 public:
  DiscoveringClient(std::string address, Discover discover, Duration lifetime, DialerPtr dialer)
      : address_(std::move(address)),
        discover_(std::move(discover)),
        lifetime_(lifetime),
        dialer_(std::move(dialer)) {}

  std::string Address() const override { return address_; }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    const std::vector<IpAddr> servers = TRY(Servers(ctx), address_);
    Clients clients;
    for (const IpAddr& server : servers) {
      if (resolver::IsSystemDnsBlacklisted(server)) continue;
      clients.push_back(NewUdpClient(AddrPort{server, kPort}, dialer_));
    }
    if (clients.empty()) return Fail("{}: no DNS server found", address_);
    return BatchExchange(ctx, clients, query);
  }

  void ResetConnection() override { expires_ = kExpired; }

 private:
  Result<std::vector<IpAddr>> Servers(const Context& ctx) {
    TRY(turn_.Lock(ctx));
    const std::lock_guard turn(turn_, std::adopt_lock);
    if (Now() >= expires_.load()) {
      servers_ = discover_(ctx);
      if (servers_ || !ctx.IsDone())
        expires_ = After(servers_ ? lifetime_ : kRediscoverAfterFailure);
    }
    return servers_;
  }

  const std::string address_;
  const Discover discover_;
  const Duration lifetime_;
  const DialerPtr dialer_;
  Mutex turn_;
  Result<std::vector<IpAddr>> servers_;
  std::atomic<TimePoint> expires_ = kExpired;
};

}  // namespace

Result<Message> ParseReply(ByteView wire, const Message& query) {
  Message reply = TRY(Message::Parse(wire));
  const std::optional<Question> answered = reply.question();
  // A refusal of the query itself may leave the question out, as a server that takes no EDNS does;
  // only an answer must say what it answers.
  const bool refusal = reply.rcode() != Rcode::kSuccess && reply.rcode() != Rcode::kNameError;
  const bool matches = answered ? answered->Key() == query.question().value().Key() : refusal;
  if (!reply.flags().response || reply.id() != query.id() || !matches) {
    return Fail("dns: the reply does not match the query");
  }
  return reply;
}

ClientPtr NewUdpClient(NetAddr server, DialerPtr dialer) {
  return std::make_shared<UdpClient>(server, dialer);
}

ClientPtr NewStreamClient(NetAddr server, DialerPtr dialer, std::optional<tls::ClientConfig> tls,
                          bool reuse) {
  return std::make_shared<StreamClient>(std::move(server), std::move(dialer), std::move(tls),
                                        reuse);
}

ClientPtr NewDiscoveringClient(std::string address, Discover discover, Duration lifetime,
                               DialerPtr dialer) {
  return std::make_shared<DiscoveringClient>(std::move(address), std::move(discover), lifetime,
                                             std::move(dialer));
}

}  // namespace kestrune::dns
