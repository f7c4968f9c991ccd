#include "core/Corvane/component/dialer/dialer.h"

#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "platform/network.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::dialer {
namespace {

using test::Must;

void SetHost(const std::vector<std::string>& addresses) {
  trie::DomainTrie<resolver::HostValue> table;
  Must(table.Insert("server.test", Must(resolver::NewHostValue(addresses))));
  resolver::SetDefaultHosts(std::move(table));
  resolver::SetDisableIPv6(false);
}

// The last byte of an address says how it behaves: 1 answers at once, 2 soon, 3 refuses, 4 is
// silent.
Result<StreamPtr> DialByLastByte(const Context& ctx, std::string_view, const AddrPort& endpoint) {
  const uint8_t behaviour = endpoint.addr.bytes().back();
  if (behaviour == 3) return Fail(kErrConnectionRefused);
  if (behaviour != 1) TRY(Sleep(ctx, behaviour == 2 ? Duration(20ms) : 1h));
  return std::make_shared<test::ScriptedStream>(AsBytes(endpoint.addr.ToString()));
}

TEST(Dialer, ChoosesAmongAddressesByPreferenceAndOutcome) {
  const test::LeakCheck leaks;
  const struct {
    std::vector<std::string> addresses;
    Options options;
    std::string outcome;
    bool concurrent = false;
  } cases[] = {
      {{"192.0.2.3", "192.0.2.1"}, {}, "192.0.2.1"},
      {{"192.0.2.4", "192.0.2.1"}, {}, "192.0.2.1"},
      {{"192.0.2.4", "192.0.2.2"}, {}, "192.0.2.2", true},
      {{"192.0.2.4", "2001:db8::1"}, {}, "2001:db8::1"},
      {{"192.0.2.1", "2001:db8::2"}, {WithPreferIPv6()}, "2001:db8::2"},
      {{"192.0.2.1", "2001:db8::4"}, {WithPreferIPv6()}, "192.0.2.1"},
      {{"192.0.2.3", "2001:db8::1"}, {WithPreferIPv4()}, "2001:db8::1"},
      {{"192.0.2.3", "2001:db8::1"}, {WithOnlySingleStack(true)}, "connection refused"},
      {{"192.0.2.3", "2001:db8::3"}, {}, "connection refused"},
  };
  for (const auto& [addresses, options, outcome, concurrent] : cases) {
    SetHost(addresses);
    SetTcpConcurrent(concurrent);
    const auto conn =
        DialContext(Context().WithTimeout(5s), "tcp", NetAddr::FromHost("server.test", 80),
                    {WithOptions(options), WithNetDialer(DialByLastByte)});
    EXPECT_EQ(conn ? std::string(AsText(Must(ReadAll(**conn, 99)))) : conn.error().text(), outcome)
        << addresses[0] << " " << addresses[1];
  }
}

TEST(Dialer, OpensRealSocketsOnTheNamedInterfaceOrFails) {
  const test::EchoServer tcp;
  const test::UdpEchoServer udp;
  SetHost({"127.0.0.1"});
  // The loopback interface goes by another name on each system.
  const auto interfaces = Must(platform::ListInterfaces());
  const auto loopback = std::ranges::find_if(interfaces, [](const auto& i) { return i.loopback; });
  ASSERT_NE(loopback, interfaces.end());
  const DialerPtr bound = NewDialer({WithInterface(loopback->name)});
  const auto by_name = NetAddr::FromHost("server.test", tcp.port());
  EXPECT_OK(test::CheckEcho(*Must(bound->DialContext({}, "tcp", by_name)), 100'000));
  EXPECT_OK(test::CheckEcho(*Must(bound->ListenPacket({}, "udp", "", udp.addr())), udp.addr(), 99));

  EXPECT_FALSE(DialContext({}, "tcp", tcp.addr(), {WithInterface("nowhere0")}));
  EXPECT_TRUE(test::FailedWith(DialContext({}, "tcp6", tcp.addr()), resolver::kErrIPVersion));
}

}  // namespace
}  // namespace kestrune::dialer
