#include "core/Corvane/tunnel/packet_sender.h"

#include <algorithm>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/value.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/destination.h"
#include "core/runtime/channel.h"
#include "core/runtime/task.h"

namespace kestrune::tunnel {
namespace {

class QueueSender final : public PacketSender {
 public:
  void Send(PacketAdapterPtr packet) override {
    if (!queue_.TrySend(std::move(packet))) packet->Drop();
  }

  Status DoSniff(Metadata&) override { return {}; }

  void Process(PacketConn& conn, WriteBackProxy& write_back, Duration timeout) override {
    // Moving the deadline wakes the reader, so a busy session does that only now and then.
    constexpr Duration kDeadlineStep = 1s;
    // Datagrams that have come together go out in one batch.
    constexpr size_t kBatch = 16;
    TimePoint deadline_moved = kExpired;
    std::vector<PacketAdapterPtr> taken;
    std::vector<OutgoingPacket> batch;
    while (Result<PacketAdapterPtr> next = queue_.Receive()) {
      taken.push_back(std::move(*next));
      while (taken.size() < kBatch) {
        std::optional<PacketAdapterPtr> more = queue_.TryReceive();
        if (!more) break;
        taken.push_back(std::move(*more));
      }
      for (const PacketAdapterPtr& packet : taken) {
        write_back.UpdateWriteBack(packet);
        const AddrPort to{Target(conn, *packet->metadata()), packet->metadata()->dst_port};
        // A datagram that cannot be sent is lost alone.
        if (to.IsValid()) batch.push_back({packet->Data(), to});
      }
      (void)conn.WriteBatch(batch);
      const bool any_sent = std::ranges::any_of(batch, &OutgoingPacket::sent);
      if (any_sent && Now() > deadline_moved + kDeadlineStep) {
        deadline_moved = Now();
        conn.SetReadDeadline(deadline_moved + timeout + kDeadlineStep);
      }
      batch.clear();
      for (const PacketAdapterPtr& packet : taken) packet->Drop();
      taken.clear();
      YieldOccasionally();
    }
  }

  void Close() override {
    life_.Cancel();
    queue_.Close();
    while (const auto packet = queue_.TryReceive()) (*packet)->Drop();
  }

  void AddMapping(const Metadata& received, const Metadata& dialled) override {
    if (!dialled.Resolved()) return;
    const IpAddr target = dialled.dst_ip.Unmap();
    const std::lock_guard lock(mutex_);
    const auto [known, added] = targets_.try_emplace(received.ToString());
    if (added) {
      if (mappings_.size() == kMaxMappings) Forget(mappings_.begin());
      known->second = mappings_.insert(mappings_.end(), {known->first, target});
    }
    Mapping& mapping = *known->second;
    if (received.Resolved() && mapping.target == target && !mapping.restores) {
      mapping.restores = origins_.try_emplace(target, received.dst_ip, known->second).second;
    }
  }

  IpAddr RestoreReadFrom(const IpAddr& from) const override {
    const std::lock_guard lock(mutex_);
    const auto origin = origins_.find(from);
    if (origin == origins_.end()) return from;
    Use(origin->second.mapping);
    return origin->second.address;
  }

 private:
  // A session may write to a great many addresses, as a peer-to-peer program's does for as long as
  // it runs: it keeps the mappings of those it has used last.
  static constexpr size_t kMaxMappings = 4096;

  struct Mapping {
    std::string_view destination;  // the key of its entry in `targets_`
    IpAddr target;
    bool restores = false;  // whether the entry of `target` in `origins_` is this mapping's
  };
  using Mappings = std::list<Mapping>;
  struct Origin {
    IpAddr address;
    Mappings::iterator mapping;
  };

  IpAddr KnownTarget(const Metadata& received) {
    const std::string destination = received.ToString();
    const std::lock_guard lock(mutex_);
    const auto known = targets_.find(destination);
    if (known == targets_.end()) return {};
    Use(known->second);
    return known->second->target;
  }

  void Use(Mappings::iterator mapping) const {
    mappings_.splice(mappings_.end(), mappings_, mapping);
  }

  void Forget(Mappings::iterator mapping) {
    if (mapping->restores) origins_.erase(mapping->target);
    targets_.erase(std::string(mapping->destination));
    mappings_.erase(mapping);
  }

  // None after a failure, which has been logged.
  IpAddr Target(PacketConn& conn, const Metadata& received) {
    if (const IpAddr known = KnownTarget(received); known.IsValid()) return known;
    MetadataPtr dialled = Clone(received);
    (void)PreHandle(*dialled);
    dialled = Pure(std::move(dialled));
    if (!dialled->host.empty()) {
      const Context ctx = life_.context().WithTimeout(resolver::kDefaultDNSTimeout);
      if (const Status resolved = conn.ResolveUDP(ctx, *dialled); !resolved) {
        log::Warnln("[UDP] Resolve Ip error: {}", resolved.error());
        return {};
      }
    }
    if (!dialled->Resolved()) {
      log::Warnln("[UDP] Destination ip not valid: {}", dialled->MarshalJSON());
    }
    AddMapping(received, *dialled);
    return dialled->dst_ip.Unmap();
  }

  Channel<PacketAdapterPtr> queue_{128};
  CancelSource life_;

  mutable std::mutex mutex_;
  // The destination as the client named it to the address that was dialled, and back, each in the
  // order of their use, the least recent first.
  mutable Mappings mappings_;
  std::unordered_map<std::string, Mappings::iterator> targets_;
  std::unordered_map<IpAddr, Origin> origins_;
};

class LatestWayBack final : public WriteBackProxy {
 public:
  explicit LatestWayBack(WriteBackerPtr first) : current_(std::move(first)) {}

  void UpdateWriteBack(WriteBackerPtr write_back) override {
    current_.Store(std::move(write_back));
  }
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    return current_.Load()->WriteBack(payload, from);
  }
  Status WriteBackBatch(std::span<const Reply> replies) override {
    return current_.Load()->WriteBackBatch(replies);
  }
  bool SendsDatagrams() const override { return current_.Load()->SendsDatagrams(); }

 private:
  TypedValue<WriteBackerPtr> current_;
};

}  // namespace

PacketSenderPtr NewPacketSender() { return std::make_shared<QueueSender>(); }

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(WriteBackerPtr first) {
  return std::make_shared<LatestWayBack>(std::move(first));
}

}  // namespace kestrune::tunnel
