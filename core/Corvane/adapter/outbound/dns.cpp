#include "core/Corvane/adapter/outbound/built_in.h"
#include "core/Corvane/common/net/packet_inbox.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"

namespace kestrune::outbound {
namespace {

constexpr size_t kMaxDatagram = 2048;
constexpr size_t kMaxUnreadAnswers = 256;
// Beyond this many queries under way, datagrams are dropped and their senders ask again.
constexpr size_t kMaxQueriesUnderWay = 1024;

// Answers come in the order in which they are ready.
class DnsPacketConn final : public PacketStream,
                            public std::enable_shared_from_this<DnsPacketConn> {
 public:
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (queries_.context().IsDone()) return Fail(kErrClosed);
    if (payload.size() > kMaxDatagram || queries_.size() >= kMaxQueriesUnderWay) return {};
    queries_.Spawn([weak = weak_from_this(), query = Buffer::CopyOf(payload), to,
                    ctx = queries_.context().WithTimeout(resolver::kDefaultDNSTimeout)] {
      const Result<Bytes> answer = resolver::RelayDnsDatagram(ctx, query, kMaxDatagram);
      if (const auto self = weak.lock(); self && answer) (void)self->answers_.Put(*answer, to);
    });
    return {};
  }

  Result<Packet> ReadPacket() override { return answers_.Read(); }

  void Close() override {
    queries_.Cancel();
    answers_.Close();
  }

  void SetReadDeadline(TimePoint deadline) override { answers_.SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 53}; }

 private:
  PacketInbox answers_{kMaxUnreadAnswers};
  TaskGroup queries_;
};

class Dns final : public Base {
 public:
  explicit Dns(const BasicOption& option) : Base(AdapterType::kDns, option) {}

  Result<ConnPtr> DialContext(const Context&, Metadata&) override {
    auto [near, far] = Pipe();
    Spawn([served = std::move(far)] { (void)resolver::RelayDnsConn({}, *served, {}); });
    return NewConn(std::move(near));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    log::Debugln("[DNS] hijack udp:{} from {}", metadata.RemoteAddress(), metadata.SourceAddress());
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(std::make_shared<DnsPacketConn>());
  }

  Status ResolveUDP(const Context&, Metadata& metadata) override {
    if (!metadata.Resolved()) metadata.dst_ip = IpAddr::V4(127, 0, 0, 2);
    return {};
  }
};

}  // namespace

BasePtr NewDnsWithOption(const BasicOption& option) { return std::make_shared<Dns>(option); }

}  // namespace kestrune::outbound
