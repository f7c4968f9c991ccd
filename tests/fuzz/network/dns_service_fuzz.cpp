// What anybody who reaches the local DNS server can ask it: a query as a datagram, or queries over
// a connection, each after its two-byte length. They are answered from a hosts table of addresses,
// aliases and wildcards, in place of the system's; with fake addresses from a pool of each family;
// or by a resolver that gives every name an address of each family, whose names the server then
// remembers by address. The first byte picks the transport, fake addresses or the mapping of real
// ones, and whether IPv6 is answered.
#include "base/text.h"
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/dns/service.h"
#include "core/Corvane/log/log.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

class Answering final : public resolver::Resolver {
 public:
  Result<resolver::Addresses> LookupIP(const Context&, std::string_view) override {
    return Fail("none");
  }
  Result<resolver::Addresses> LookupIPv4(const Context&, std::string_view) override {
    return Fail("none");
  }
  Result<resolver::Addresses> LookupIPv6(const Context&, std::string_view) override {
    return Fail("none");
  }
  Result<dns::Message> ExchangeContext(const Context&, const dns::Message& query) override {
    dns::Message reply = query.Reply();
    const dns::Question question = query.question().value();
    if (question.type == dns::kTypeA) reply.AddAddress(IpAddr::V4(192, 0, 2, 1), 60);
    if (question.type == dns::kTypeAAAA) reply.AddAddress(*IpAddr::Parse("2001:db8::1"), 60);
    return reply;
  }
  void ClearCache() override {}
  void ResetConnection() override {}
};

fakeip::PoolPtr Pool(std::string_view range) {
  return fakeip::New({.ip_net = *IpPrefix::Parse(range), .size = 16}).value();
}

void SetHosts() {
  const std::pair<std::string_view, std::vector<std::string>> kEntries[] = {
      {"fixed.test", {"192.0.2.9", "2001:db8::9"}},
      {"*.wild.test", {"192.0.2.10"}},
      {"+.alias.test", {"fixed.test"}},
      {"away.test", {"www.example.com"}},
  };
  trie::DomainTrie<resolver::HostValue> table;
  for (const auto& [pattern, values] : kEntries) {
    if (!table.Insert(pattern, resolver::NewHostValue(values).value())) std::abort();
  }
  resolver::SetUseSystemHosts(false);
  resolver::SetDefaultHosts(std::move(table));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const bool hosts_set = (SetHosts(), true);
  (void)hosts_set;
  const FuzzInput in(data, size);
  const auto enhancer = dns::NewEnhancer({
      .ipv6 = (in.choice & 2) != 0,
      .enhanced_mode = in.choice & 4 ? DNSMode::kMapping : DNSMode::kFakeIP,
      .fake_ip_pool = Pool("198.18.0.1/28"),
      .fake_ip_pool6 = Pool("fc00::/124"),
  });
  const resolver::ServicePtr service = dns::NewService(std::make_shared<Answering>(), enhancer);
  if (in.choice & 1) {
    const Result<dns::Message> query = resolver::ParseQuery(in.bytes);
    if (!query || !query->question()) return 0;
    const Result<Bytes> reply = resolver::Answer({}, service, *query).Pack(query->MaxUdpSize());
    if (!reply) return 0;
    // Each address of the answer stands for the name that was asked, fake or real, or for the
    // name that the hosts table gives it as an alias.
    if (const Result<dns::Message> message = dns::Message::Parse(*reply)) {
      std::vector<std::string> names = {query->question()->Host()};
      for (const dns::Record& record : message->Records(dns::Section::kAnswer)) {
        if (record.type == dns::kTypeCNAME) names.push_back(ToLower(TrimSuffix(record.data, ".")));
      }
      for (const IpAddr& ip : message->Addresses()) {
        const std::optional<std::string> name = enhancer->FindHostByIP(ip);
        if (!name || std::ranges::find(names, *name) == names.end()) std::abort();
      }
    }
  } else {
    resolver::SetDefaultService(service);
    const auto client = std::make_shared<ScriptedStream>(in.bytes);
    (void)resolver::RelayDnsConn({}, *client, {});
    resolver::SetDefaultService(nullptr);
    // What the tunnel asks of an address that a reply gave.
    for (ByteView written = client->written(); written.size() >= 2;) {
      const size_t length = std::min<size_t>(LoadBigEndian<uint16_t>(written), written.size() - 2);
      if (const Result<dns::Message> message = dns::Message::Parse(written.subspan(2, length))) {
        for (const IpAddr& ip : message->Addresses()) (void)enhancer->FindHostByIP(ip);
      }
      written = written.subspan(2 + length);
    }
  }
  return 0;
}

}  // namespace kestrune::test
