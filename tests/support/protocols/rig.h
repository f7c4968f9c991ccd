// The engine's protocol clients and servers, made from their YAML and run inside the test.
#pragma once

#include <functional>
#include <mutex>

#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/listener.h"
#include "core/Corvane/log/subscription.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {

// `keys` is the inside of a flow mapping, without name, server and port.
Result<ProxyPtr> NewProxy(uint16_t port, std::string_view keys,
                          std::string_view server = "127.0.0.1");

Result<StreamPtr> DialThrough(Proxy& proxy, const NetAddr& target);
Result<PacketStreamPtr> ListenThrough(Proxy& proxy, const NetAddr& target);

// That `size` bytes come back from an echoing target, as a stream or as one datagram.
Status CheckTcp(Proxy& proxy, const NetAddr& target, size_t size = 4 << 20);
Status CheckUdp(Proxy& proxy, const NetAddr& target, size_t size = 1200);

// The lines logged at `said`'s level and above since it began, for a test to expect none of.
std::vector<std::string> Drain(log::Subscription& said);

// After a transfer through `relay` that began at `start`: it took less than `bound`, the relay
// held datagrams back, the connections that `open` lists, a line each, all end within 15 s, and
// nothing was said at `said`'s level.
void ExpectALossyRunEndedCleanly(const ReorderingRelay& relay, TimePoint start, Duration bound,
                                 const std::function<std::string()>& open, log::Subscription& said);

// A listener on a free loopback port, whose dispatcher echoes every stream and datagram but the
// engine's own, which go where they are sent.
class EchoInbound {
 public:
  // `keys` is the inside of a flow mapping, without name, listen and port. A refusal ends the test.
  explicit EchoInbound(std::string_view keys);
  // On a given address and port, such as one inside a namespace of the test's own.
  EchoInbound(std::string_view keys, std::string_view listen, uint16_t port);
  ~EchoInbound();
  // Why such a listener does not start, or "<ok>".
  static std::string Refusal(std::string_view keys);

  uint16_t port() const { return port_; }
  // Of every stream and datagram that reached the dispatcher for a client.
  std::vector<Metadata> Seen() const;

 private:
  class Dispatcher;

  const uint16_t port_;
  Dispatcher& dispatcher_;
  InboundListenerPtr listener_;
};

// A certificate for localhost, in the forms that our options and other programs take.
struct LocalCertificate {
  LocalCertificate();

  const TempDir folder;
  const TestAuthority authority;
  const TestCertificate issued = authority.Issue();
  const std::string certificate_file = folder.Write("certificate.pem", issued.certificate).string();
  const std::string key_file = folder.Write("key.pem", issued.private_key).string();
  const std::string authority_file = folder.Write("authority.pem", authority.pem()).string();
  const std::string server_keys;  // for a listener
  const std::string client_keys;  // for a proxy
};

}  // namespace kestrune::test
