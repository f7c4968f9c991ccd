/*
 * Puts a thin layer around a stream or datagram connection: a call enters the layer, which adds
 * its one step and passes the call on to inner_. The classes stay private to this file's
 * namespace, and callers reach them through the New functions at the end, which hand back a plain
 * StreamPtr or PacketStreamPtr, so that layers can be stacked.
 */
#include "core/Corvane/common/net/wrappers.h"

#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"

namespace kestrune {
namespace {

// Read and WaitReadable both pass through Checked, so whichever comes first runs the check. check_
// and verdict_ have no lock, so those two calls must not overlap; only the deadline may be set
// from another task meanwhile.
class EarlyConn final : public StreamWrapper {
 public:
  EarlyConn(StreamPtr conn, std::function<Status(TimePoint)> check)
      : StreamWrapper(std::move(conn)), check_(std::move(check)) {}

  // Kept, so that the check's own deadline gives way to the caller's again, whenever it was set.
  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(deadline_mutex_);
    read_deadline_ = deadline;
    inner_->SetReadDeadline(deadline);
  }

  Result<size_t> Read(MutableBytes buffer) override {
    TRY(Checked());
    return inner_->Read(buffer);
  }

  Status WaitReadable() override {
    TRY(Checked());
    return inner_->WaitReadable();
  }

 private:
  Status Checked() {
    if (check_) {
      // A deadline that passes before any of the answer has come is not its verdict.
      const Status arrived = inner_->WaitReadable();
      // check_ is still set at this point, so a read under a later deadline tries again.
      if (!arrived && arrived.error().IsTimeout()) return arrived;
      if (!arrived) {
        verdict_ = arrived;
      } else {
        TimePoint deadline;
        {
          const std::lock_guard lock(deadline_mutex_);
          deadline = read_deadline_;
        }
        // The exchange empties check_ before the call, so the check can't run twice, and what it
        // captured is freed when this statement ends. The mutex is not held here, or
        // SetReadDeadline would have to wait for the check.
        verdict_ = std::exchange(check_, nullptr)(deadline);
        // Takes read_deadline_ afresh, as the caller may have changed it during the check. The
        // lock covers the call to inner_ too, so that an older deadline can't overwrite a newer
        // one.
        const std::lock_guard lock(deadline_mutex_);
        inner_->SetReadDeadline(read_deadline_);
      }
    }
    return verdict_;
  }

  std::function<Status(TimePoint)> check_;
  Status verdict_;
  std::mutex deadline_mutex_;
  TimePoint read_deadline_ = kNoDeadline;
};

template <typename Wrapper>
class Referring final : public Wrapper {
 public:
  template <typename Inner>
  Referring(Inner conn, std::shared_ptr<const void> owner)
      : Wrapper(std::move(conn)), owner_(std::move(owner)) {}

  void Abort() override { this->inner_->Abort(); }

 private:
  const std::shared_ptr<const void> owner_;
};

class ThreadSafePacketConn final : public PacketStreamWrapper {
 public:
  using PacketStreamWrapper::PacketStreamWrapper;

  Result<Packet> ReadPacket() override {
    std::lock_guard turn(read_turn_);
    return inner_->ReadPacket();
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    std::lock_guard turn(write_turn_);
    return inner_->WriteTo(payload, to);
  }

 private:
  // One lock for each direction: a read holds its turn while it waits for a packet, and would keep
  // writers out if they shared it.
  Mutex read_turn_;
  Mutex write_turn_;
};

class BindPacketConn final : public LayerOver<Stream, PacketStream> {
 public:
  BindPacketConn(PacketStreamPtr conn, NetAddr remote)
      : LayerOver(std::move(conn)), remote_(std::move(remote)) {}

  // As a connected socket, it passes over datagrams from any other address or port.
  Result<size_t> Read(MutableBytes buffer) override {
    // A datagram from elsewhere is used up and the wait starts over; a failed ReadPacket leaves
    // the loop through TRY.
    while (true) {
      const Packet packet = TRY(inner_->ReadPacket());
      if (!FromElsewhere(packet.addr, remote_)) return CopyBytes(buffer, packet.data);
    }
  }

  Status Write(ByteView bytes) override { return inner_->WriteTo(bytes, remote_); }
  NetAddr RemoteAddr() const override { return remote_; }

 private:
  const NetAddr remote_;
};

}  // namespace

// Unmap makes an IPv4 address equal to its IPv6-mapped form, which a dual-stack socket may report
// for the same peer.
bool FromElsewhere(const NetAddr& source, const NetAddr& peer) {
  return source.IsEndpoint() && peer.IsEndpoint() &&
         source.endpoint().Unmap() != peer.endpoint().Unmap();
}

StreamPtr NewEarlyConn(StreamPtr conn, std::function<Status(TimePoint)> check) {
  return std::make_shared<EarlyConn>(std::move(conn), std::move(check));
}

StreamPtr NewRefConn(StreamPtr conn, std::shared_ptr<const void> owner) {
  return std::make_shared<Referring<StreamWrapper>>(std::move(conn), std::move(owner));
}

PacketStreamPtr NewRefPacketConn(PacketStreamPtr conn, std::shared_ptr<const void> owner) {
  return std::make_shared<Referring<PacketStreamWrapper>>(std::move(conn), std::move(owner));
}

PacketStreamPtr NewThreadSafePacketConn(PacketStreamPtr conn) {
  return std::make_shared<ThreadSafePacketConn>(std::move(conn));
}

StreamPtr NewBindPacketConn(PacketStreamPtr conn, NetAddr remote) {
  return std::make_shared<BindPacketConn>(std::move(conn), std::move(remote));
}

}  // namespace kestrune
