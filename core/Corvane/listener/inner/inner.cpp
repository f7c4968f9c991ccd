#include "core/Corvane/listener/inner/inner.h"

#include <atomic>

#include "core/Corvane/adapter/inbound/metadata.h"
#include "core/Corvane/common/net/packet_inbox.h"
#include "core/Corvane/constant/identity.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"

namespace kestrune::inner {
namespace {

constexpr size_t kMaxUnreadAnswers = 128;

constinit std::atomic<Tunnel*> the_tunnel = nullptr;
constinit std::atomic<uint64_t> datagram_conns = 0;

Result<NetAddr> ParseTarget(std::string_view address) {
  Result<NetAddr> target = socks5::ParseAddr(address);
  if (!target) return Fail("invalid target address {}", address);
  return target;
}

class DatagramConn final : public PacketStream, public std::enable_shared_from_this<DatagramConn> {
 public:
  DatagramConn(Tunnel& tunnel, std::string_view proxy)
      : tunnel_(tunnel), additions_{.special_proxy = std::string(proxy)} {}

  Status WriteTo(ByteView payload, const NetAddr& to) override;

  Result<Packet> ReadPacket() override { return answers_.Read(); }
  Status Answer(ByteView payload, const NetAddr& from) { return answers_.Put(payload, from); }

  void Close() override {
    closed_ = true;
    answers_.Close();
  }

  void SetReadDeadline(TimePoint deadline) override { answers_.SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { write_deadline_ = deadline; }

  NetAddr LocalAddr() const override { return local_; }

 private:
  Status CheckWritable() const {
    if (closed_) return Fail(kErrClosed);
    if (const TimePoint deadline = write_deadline_; deadline != kNoDeadline && deadline <= Now()) {
      return Fail(kErrTimeout);
    }
    return {};
  }

  Tunnel& tunnel_;
  const inbound::Additions additions_;
  // The dispatcher keys its sessions by this, so each connection gets one of its own.
  const NetAddr local_ = NetAddr::Opaque(fmt::format("inner-udp-{}", ++datagram_conns));

  PacketInbox answers_{kMaxUnreadAnswers};
  std::atomic<bool> closed_ = false;
  std::atomic<TimePoint> write_deadline_ = kNoDeadline;
};

class OutgoingPacket final : public UDPPacket {
 public:
  OutgoingPacket(std::shared_ptr<DatagramConn> conn, ByteView payload)
      : conn_(std::move(conn)), data_(Buffer::CopyOf(payload)) {}

  ByteView Data() const override { return data_; }
  void Drop() override { data_ = {}; }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr InAddr() const override { return conn_->LocalAddr(); }
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    return conn_->Answer(payload, from);
  }

 private:
  const std::shared_ptr<DatagramConn> conn_;
  Buffer data_;
};

Status DatagramConn::WriteTo(ByteView payload, const NetAddr& to) {
  if (!to.IsValid()) return Fail("missing target address");
  TRY(CheckWritable());
  const NetAddr target = TRY(to.IsEndpoint() ? to : ParseTarget(to.ToString()));
  auto packet = std::make_shared<OutgoingPacket>(shared_from_this(), payload);
  MetadataPtr metadata = inbound::NewPacket(target, *packet, InboundType::kInner, additions_);
  metadata->process = kEngineName;
  tunnel_.HandleUDPPacket(std::move(packet), std::move(metadata));
  return {};
}

}  // namespace

void SetTunnel(Tunnel* tunnel) { the_tunnel = tunnel; }
Tunnel* GetTunnel() { return the_tunnel; }

Result<StreamPtr> HandleTcp(Tunnel* tunnel, std::string_view address, std::string_view proxy) {
  if (tunnel == nullptr) return Fail("tunnel uninitialized");
  auto metadata = std::make_shared<Metadata>();
  metadata->type = InboundType::kInner;
  metadata->process = kEngineName;
  metadata->special_proxy = proxy;
  TRY(metadata->SetRemoteAddress(address));
  return PipeThrough(*tunnel, std::move(metadata));
}

Result<Datagrams> HandleUdp(Tunnel* tunnel, std::string_view network, std::string_view address,
                            std::string_view proxy) {
  if (tunnel == nullptr) return Fail("tunnel uninitialized");
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail("unsupported network {}", network);
  }
  NetAddr destination = TRY(ParseTarget(address));
  return Datagrams{std::make_shared<DatagramConn>(*tunnel, proxy), std::move(destination)};
}

Result<StreamPtr> PipeThrough(Tunnel& tunnel, MetadataPtr metadata) {
  std::pair<StreamPtr, StreamPtr> ends = Pipe();
  auto serve = [&tunnel, far = std::move(ends.second), metadata = std::move(metadata)]() mutable {
    tunnel.HandleTCPConn(std::move(far), std::move(metadata));
  };
  if (!Spawn(std::move(serve))) return Fail(kErrOutOfMemory);
  return std::move(ends.first);
}

}  // namespace kestrune::inner
