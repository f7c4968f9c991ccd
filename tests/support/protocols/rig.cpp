#include "tests/support/protocols/rig.h"

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/listener/listener.h"
#include "core/runtime/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

Metadata To(NetWork network, const NetAddr& target) {
  return {
      .network = network, .dst_ip = target.ip(), .dst_port = target.port(), .host = target.name()};
}

}  // namespace

Result<ProxyPtr> NewProxy(uint16_t port, std::string_view keys, std::string_view server) {
  return adapter::ParseProxy(
      Must(ParseYaml(fmt::format("{{name: out, server: {}, port: {}, {}}}", server, port, keys))));
}

Result<StreamPtr> DialThrough(Proxy& proxy, const NetAddr& target) {
  Metadata metadata = To(NetWork::kTcp, target);
  return TRY(proxy.DialContext(Context().WithTimeout(kPatience), metadata));
}

Result<PacketStreamPtr> ListenThrough(Proxy& proxy, const NetAddr& target) {
  Metadata metadata = To(NetWork::kUdp, target);
  return TRY(proxy.ListenPacketContext(Context().WithTimeout(kPatience), metadata));
}

Status CheckTcp(Proxy& proxy, const NetAddr& target, size_t size) {
  const StreamPtr stream = TRY(DialThrough(proxy, target));
  const Status echoed = CheckEcho(*stream, size);
  stream->Close();
  return echoed;
}

Status CheckUdp(Proxy& proxy, const NetAddr& target, size_t size) {
  const PacketStreamPtr packets = TRY(ListenThrough(proxy, target));
  Status echoed = CheckEcho(*packets, target, size);
  if (echoed) echoed = CheckEcho(*packets, target, 9);
  packets->Close();
  return echoed;
}

std::vector<std::string> Drain(log::Subscription& said) {
  std::vector<std::string> lines;
  while (std::optional<log::Event> event = said.events().TryReceive()) {
    lines.push_back(std::move(event->payload));
  }
  return lines;
}

void ExpectALossyRunEndedCleanly(const ReorderingRelay& relay, TimePoint start, Duration bound,
                                 const std::function<std::string()>& open,
                                 log::Subscription& said) {
  EXPECT_LT(Now() - start, bound);
  EXPECT_GT(relay.held(), 10);
  std::string left;
  EXPECT_TRUE(WaitFor([&] { return (left = open()).empty(); }, std::chrono::seconds(15))) << left;
  EXPECT_THAT(Drain(said), testing::IsEmpty());
}

class EchoInbound::Dispatcher final : public Tunnel {
 public:
  // Connections may outlive their listener, and a dispatcher must outlive both.
  static Dispatcher& New() {
    static auto* const all = new std::deque<Dispatcher>();
    return all->emplace_back();
  }

  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    Note(*metadata);
    Echo(conn);
    conn->Close();
  }

  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) override {
    if (metadata->type == InboundType::kInner) return Relay(packet, metadata->Destination());
    Note(*metadata);
    Spawn([=] { (void)packet->WriteBack(packet->Data(), metadata->Destination()); });
  }

  std::vector<Metadata> Seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Note(const Metadata& metadata) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(metadata);
  }

  // The engine's own datagrams, such as a server's to the site that it stands in front of, go
  // where they are sent, from a socket for each of its sources.
  void Relay(const UDPPacketPtr& packet, const NetAddr& destination) {
    PacketStreamPtr socket;
    {
      const std::lock_guard lock(mutex_);
      const std::string source = packet->LocalAddr().ToString();
      PacketStreamPtr& relay = relays_[source];
      if (relay == nullptr) {
        relay = Must(ListenUdp(Loopback()));
        Spawn([this, relay, packet, source] {
          relay->SetReadDeadline(After(kPatience));
          Result<Packet> answer;
          while ((answer = relay->ReadPacket())) {
            (void)packet->WriteBack(answer->data.view(), answer->addr);
            relay->SetReadDeadline(After(kPatience));
          }
          relay->Close();
          const std::lock_guard lock(mutex_);
          if (relays_[source] == relay) relays_.erase(source);
        });
      }
      socket = relay;
    }
    (void)socket->WriteTo(packet->Data(), destination);
  }

  std::mutex mutex_;
  std::vector<Metadata> seen_;
  std::map<std::string, PacketStreamPtr> relays_;
};

EchoInbound::EchoInbound(std::string_view keys) : EchoInbound(keys, "127.0.0.1", FreePort()) {}

EchoInbound::EchoInbound(std::string_view keys, std::string_view listen, uint16_t port)
    : port_(port),
      dispatcher_(Dispatcher::New()),
      listener_(Must(listener::ParseListener(Must(ParseYaml(
          fmt::format("{{name: in, listen: '{}', port: {}, {}}}", listen, port_, keys)))))) {
  Must(listener_->Listen(dispatcher_));
}

EchoInbound::~EchoInbound() { listener_->Close(); }

std::string EchoInbound::Refusal(std::string_view keys) try {
  const EchoInbound inbound(keys);
  return "<ok>";
} catch (const std::runtime_error& refusal) {
  return refusal.what();
}

std::vector<Metadata> EchoInbound::Seen() const { return dispatcher_.Seen(); }

LocalCertificate::LocalCertificate()
    : server_keys(issued.ListenerKeys()),
      client_keys(fmt::format("fingerprint: '{}'", authority.pin())) {}

}  // namespace kestrune::test
