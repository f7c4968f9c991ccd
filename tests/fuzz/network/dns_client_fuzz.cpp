// What an upstream DNS server, or anybody who can answer in its place, sends the engine's resolver:
// the input after its first byte is a list of answers, each after its two-byte length, and every
// upstream answers each query that it is sent with all of them in turn, as datagrams or over a
// connection, under the query's id. The first byte picks what is looked up, the upstreams (over
// UDP, over TCP, both, or a fallback for private addresses), and whether IPv6 is asked for. Each
// look-up is made twice, the second time from the cache, and a reply must answer what was asked.
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/constant/dialer.h"
#include "core/Corvane/dns/name_server.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/wire/dns/message.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

// The answers of the run under way.
ByteView answers;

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

class Dialer final : public kestrune::Dialer {
 public:
  Result<StreamPtr> DialContext(const Context&, std::string_view network, const NetAddr&) override {
    return std::make_shared<Upstream>(network == "tcp");
  }
  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                       const AddrPort&) override {
    return Fail(kErrUnsupported);
  }
};

struct PrivateRanges final : IpMatcher {
  bool MatchIp(const IpAddr& ip) const override { return ip.IsPrivate(); }
};

dns::Config Upstreams(uint8_t choice) {
  const dns::NameServer udp{.addr = "192.0.2.53:53"}, tcp{.net = "tcp", .addr = "192.0.2.54:53"};
  dns::Config config{.ipv6 = (choice & 0x10) != 0};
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
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const TasksSettle settle;
  answers = ByteView(data, size).subspan(1);
  const resolver::ResolverPtr resolver = dns::NewResolver(Upstreams(data[0])).main;
  for (int i = 0; i < 2; ++i) LookUp(*resolver, data[0]);
  return 0;
}

}  // namespace kestrune::test
