// A server's name that comes to mean another address: after the refresh interval the next dial
// sends the tunnel there.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/runtime/socket.h"
#include "core/wire/wireguard/noise.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

// Knows one name, whose address the test changes.
class OneName final : public resolver::Resolver {
 public:
  // The lock is needed because lookups can come from the dialing thread while the test thread
  // changes the address.
  void Set(IpAddr address) {
    const std::lock_guard lock(mutex_);
    address_ = address;
  }
  Result<resolver::Addresses> LookupIP(const Context&, std::string_view host) override {
    if (host != "wg.test") return Fail(resolver::kErrIPNotFound);
    const std::lock_guard lock(mutex_);
    return resolver::Addresses{address_};
  }
  Result<resolver::Addresses> LookupIPv4(const Context& ctx, std::string_view host) override {
    return LookupIP(ctx, host);
  }
  // Refusing here leaves the IPv4 address as the one answer that the name can give.
  Result<resolver::Addresses> LookupIPv6(const Context&, std::string_view) override {
    return Fail(resolver::kErrIPNotFound);
  }
  Result<dns::Message> ExchangeContext(const Context&, const dns::Message&) override {
    return Fail("no exchange");
  }
  void ClearCache() override {}
  void ResetConnection() override {}

 private:
  std::mutex mutex_;
  IpAddr address_;
};

TEST(Refresh, ANameThatMovesTakesTheTunnelAlong) {
  const auto names = std::make_shared<OneName>();
  names->Set(IpAddr::V4(127, 0, 0, 1));
  resolver::SetResolvers({.main = names, .proxy_server = names});
  outbound::SetWireGuardTimingsForTesting(
      wireguard::Timings{.rekey_timeout = 300ms, .jitter = 10ms});
  const PacketStreamPtr first = Must(ListenUdp(Loopback()));
  const uint16_t port = first->LocalAddr().port();
  // Bound to the port that the first socket got, since the proxy's configuration names a single
  // port.
  const PacketStreamPtr second = Must(ListenUdp({IpAddr::V4(127, 0, 0, 2), port}));
  const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(
      fmt::format("{{name: wg, type: wireguard, server: wg.test, port: {}, ip: 192.0.2.2, "
                  "refresh-server-ip-interval: 1, private-key: '{}', public-key: '{}'}}",
                  port, Base64Encode(wireguard::GeneratePrivateKey()),
                  Base64Encode(wireguard::PublicKeyOf(wireguard::GeneratePrivateKey())))))));
  // With no answer to the handshake the dial can't succeed and its result is dropped; the 500 ms
  // limit lets join return.
  const auto dial = [&] {
    return std::thread([&] {
      Metadata metadata{.dst_ip = IpAddr::V4(198, 51, 100, 9), .dst_port = 7};
      (void)proxy->DialContext(Context().WithTimeout(500ms), metadata);
    });
  };
  std::thread dialing = dial();
  first->SetReadDeadline(After(5s));
  EXPECT_EQ(Must(first->ReadPacket()).data.size(), wireguard::kInitiationSize);
  // The first dial must be over before the name changes, or it could look up the new address
  // itself.
  dialing.join();

  names->Set(IpAddr::V4(127, 0, 0, 2));
  // The interval is 1 second, so 1100 ms leaves 100 ms to spare.
  Sleep(1100ms);
  dialing = dial();
  second->SetReadDeadline(After(5s));
  EXPECT_EQ(Must(second->ReadPacket()).data.size(), wireguard::kInitiationSize);
  dialing.join();
  proxy->Close();
  // The timings and resolvers are set outside the proxy, so they are put back for whatever runs
  // next in this process.
  outbound::SetWireGuardTimingsForTesting(std::nullopt);
  resolver::SetResolvers({});
}

}  // namespace
}  // namespace kestrune::test
