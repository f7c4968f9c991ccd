#include "core/Corvane/component/loopback/detector.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "base/text.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/runtime/pass_through.h"

namespace kestrune::loopback {
namespace {

// The system may give one local port to connections with different peers, so the peer's port is
// part of a stream's end. That of a datagram socket is its local port alone, and where it is a
// server's, also that port with the server's, as streams carried over the socket know it.
using End = std::pair<AddrPort, uint16_t>;

End DatagramEnd(uint16_t port, uint16_t server_port = 0) { return {{IpAddr(), port}, server_port}; }

// Taken from a device or redirected, rather than sent to one of the core's ports. What the core's
// own sockets send never passes that way.
bool IsCaptured(const Metadata& metadata) {
  return metadata.type == InboundType::kTun || metadata.type == InboundType::kRedir ||
         metadata.type == InboundType::kTProxy;
}

// The port that a client's own socket is connected to.
uint16_t DialledPort(const Metadata& metadata) {
  return IsCaptured(metadata) ? metadata.dst_port : metadata.in_port;
}

// The connection that dials are made for, and where it is going.
struct Source {
  End end;
  IpAddr ip;
  std::string remote;
  // The source may be the end of what carried it: a datagram's, of a multiplexed connection; a
  // stream's, of a QUIC one.
  std::optional<End> carrier;
};
constexpr ContextKey<Source> kSource;

bool IsSwitchedOff() {
  static const bool off = [] {
    const char* value = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return value != nullptr && ParseBool(value).value_or(false);
  }();
  return off;
}

// A socket of datagrams as it is, with the ways of sending and taking many at once.
class PacketStreamAsItIs : public PacketStreamWrapper {
 public:
  using PacketStreamWrapper::PacketStreamWrapper;
  Status ReadBatch(std::vector<Packet>& into, size_t most) override {
    return inner_->ReadBatch(into, most);
  }
  Status ReadInPlace(size_t most, const PacketViewsTaker& take) override {
    return inner_->ReadInPlace(most, take);
  }
  Status WriteFrom(ByteView payload, const NetAddr& to, const IpAddr& from) override {
    return inner_->WriteFrom(payload, to, from);
  }
  Status WriteSegments(ByteView datagrams, size_t segment_size, const NetAddr& to,
                       const IpAddr& from) override {
    return inner_->WriteSegments(datagrams, segment_size, to, from);
  }
  Status WriteBatch(std::span<OutgoingPacket> packets) override {
    return inner_->WriteBatch(packets);
  }
};

template <typename Wrapper, typename Ends>
class Remembered final : public Wrapper, public PassThrough {
 public:
  Remembered(auto conn, std::shared_ptr<Ends> ends, const End& end,
             std::optional<End> also = std::nullopt)
      : Wrapper(std::move(conn)), ends_(std::move(ends)), end_(end), also_(also) {
    ends_->Add(end_);
    if (also_) ends_->Add(*also_);
  }
  ~Remembered() override { Forget(); }
  PassThrough* AsPassThrough() override { return this; }

  void Close() override {
    Forget();
    Wrapper::Close();
  }
  void Abort() override {
    Forget();
    this->inner_->Abort();
  }

 private:
  void Forget() {
    if (forgotten_.exchange(true)) return;
    ends_->Remove(end_);
    if (also_) ends_->Remove(*also_);
  }

  const std::shared_ptr<Ends> ends_;
  const End end_;
  const std::optional<End> also_;
  std::atomic<bool> forgotten_ = false;
};

}  // namespace

// Every loop adds, looks up and removes an end for each of its connections, so that one lock for
// all of them had the loops wait for each other: each lock keeps the ends of some local ports.
struct Detector::Ends {
  void Add(const End& end) {
    Part& part = PartOf(end);
    const std::lock_guard lock(part.mutex);
    part.open.insert(end);
  }
  void Remove(const End& end) {
    Part& part = PartOf(end);
    const std::lock_guard lock(part.mutex);
    part.open.erase(part.open.find(end));
  }
  bool Has(const End& end) {
    Part& part = PartOf(end);
    const std::lock_guard lock(part.mutex);
    return part.open.contains(end);
  }

  // Apart in memory, so that the loops don't take turns at the same cache line either.
  struct alignas(64) Part {
    std::mutex mutex;
    std::multiset<End> open;
  };
  Part& PartOf(const End& end) { return parts[end.first.port % parts.size()]; }

  std::array<Part, 16> parts;
};

Detector::Detector() : ends_(IsSwitchedOff() ? nullptr : std::make_shared<Ends>()) {}

Context ForConnectionFrom(const Context& ctx, const Metadata& metadata) {
  if (IsSwitchedOff() || !metadata.src_ip.IsValid()) return ctx;
  if (metadata.network == NetWork::kUdp) {
    return ctx.WithValue(
        kSource, {DatagramEnd(metadata.src_port), metadata.src_ip.Unmap(), metadata.RemoteAddress(),
                  End{metadata.SourceAddrPort(), DialledPort(metadata)}});
  }
  const uint16_t dialled = DialledPort(metadata);
  return ctx.WithValue(
      kSource, {{metadata.SourceAddrPort(), dialled},
                metadata.src_ip.Unmap(),
                metadata.RemoteAddress(),
                IsCaptured(metadata) ? std::nullopt
                                     : std::optional(DatagramEnd(metadata.src_port, dialled))});
}

Status Detector::CheckSource(const Context& ctx) const {
  const Source* source = ctx.Get(kSource);
  if (!ends_ || source == nullptr) return {};
  const End* found = ends_->Has(source->end)                           ? &source->end
                     : source->carrier && ends_->Has(*source->carrier) ? &*source->carrier
                                                                       : nullptr;
  if (found == nullptr) return {};
  // A datagram socket's port is only ours where the source is this machine.
  if (!found->first.addr.IsValid() && !source->ip.IsLoopback() &&
      !TRY(iface::IsLocalIp(source->ip))) {
    return {};
  }
  return Fail("{} to: {}", Error(kErrReject), source->remote);
}

Status Detector::CheckConn(const Metadata& metadata) const {
  if (!ends_ || !metadata.src_ip.IsValid()) return {};
  if (!ends_->Has({metadata.SourceAddrPort(), DialledPort(metadata)})) return {};
  return Fail("{} to: {}", Error(kErrReject), metadata.RemoteAddress());
}

Status Detector::CheckPacketConn(const Metadata& metadata) const {
  const IpAddr source = metadata.src_ip.Unmap();
  if (!ends_ || !source.IsValid() || !ends_->Has(DatagramEnd(metadata.src_port))) return {};
  if (!source.IsLoopback() && !TRY(iface::IsLocalIp(source))) return {};
  return Fail("{} to: {}", Error(kErrReject), metadata.RemoteAddress());
}

ConnPtr Detector::NewConn(ConnPtr conn) const {
  const End end{conn->LocalAddr().endpoint().Unmap(), conn->RemoteAddr().port()};
  if (!ends_ || !end.first.IsValid()) return conn;
  return std::make_shared<Remembered<ConnWrapper, Ends>>(std::move(conn), ends_, end);
}

StreamPtr Detector::NewStream(StreamPtr stream) const {
  const End end{stream->LocalAddr().endpoint().Unmap(), stream->RemoteAddr().port()};
  if (!ends_ || !end.first.IsValid()) return stream;
  return std::make_shared<Remembered<StreamWrapper, Ends>>(std::move(stream), ends_, end);
}

PacketStreamPtr Detector::NewPacketStream(PacketStreamPtr packets, uint16_t server_port) const {
  const uint16_t port = packets->LocalAddr().port();
  if (!ends_ || port == 0) return packets;
  return std::make_shared<Remembered<PacketStreamAsItIs, Ends>>(
      std::move(packets), ends_, DatagramEnd(port),
      server_port != 0 ? std::optional(DatagramEnd(port, server_port)) : std::nullopt);
}

PacketConnPtr Detector::NewPacketConn(PacketConnPtr conn) const {
  const uint16_t port = conn->LocalAddr().port();
  if (!ends_ || port == 0) return conn;
  return std::make_shared<Remembered<PacketConnWrapper, Ends>>(std::move(conn), ends_,
                                                               DatagramEnd(port));
}

}  // namespace kestrune::loopback
