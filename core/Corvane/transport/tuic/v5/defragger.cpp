#include "core/Corvane/transport/tuic/v5/defragger.h"

namespace kestrune::tuic::v5 {

namespace {
constexpr Duration kBagAge = std::chrono::seconds(10);
// What a fragment costs besides its data, so that many small ones also reach the ceiling.
constexpr int64_t kFragmentCost = 64;
// Packets of the association that may come between two fragments of one packet, from other
// writers of the association or reordered on the way; far fewer than the 65535 after which our own
// ids come back.
constexpr int64_t kFragmentSpread = 1024;

bool SameFragment(const Packet& a, const Packet& b) {
  return a.data == b.data && a.addr.type == b.addr.type && a.addr.addr == b.addr.addr &&
         a.addr.port == b.addr.port;
}
}  // namespace

Defragger::~Defragger() {
  for (const auto& [id, bag] : bags_) budget_->Release(bag.held);
}

void Defragger::Forget(std::unordered_map<uint16_t, Bag>::iterator bag) {
  budget_->Release(bag->second.held);
  bags_.erase(bag);
}

void Defragger::SweepLocked(TimePoint now) {
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto bag = bags_.begin(); bag != bags_.end();) {
    auto next = std::next(bag);
    if (now - bag->second.touched > kBagAge) Forget(bag);
    bag = next;
  }
}

std::optional<Packet> Defragger::Feed(Packet packet) {
  const uint64_t order = fed_.fetch_add(1, std::memory_order_relaxed);
  if (packet.frag_total <= 1) return packet;
  if (packet.frag_id >= packet.frag_total) return std::nullopt;

  const std::lock_guard lock(mutex_);
  const TimePoint now = Now();
  SweepLocked(now);
  auto found = bags_.find(packet.pkt_id);
  if (found != bags_.end() && now - found->second.touched > kBagAge) {
    Forget(found);
    found = bags_.end();
  }
  if (found != bags_.end() &&
      (found->second.total != packet.frag_total ||
       static_cast<int64_t>(order - found->second.touched_at) > kFragmentSpread ||
       (found->second.fragments[packet.frag_id] &&
        !SameFragment(*found->second.fragments[packet.frag_id], packet)))) {
    // Another packet that reuses the id, which an earlier packet left unfinished: one counted
    // otherwise, one that comes long after the earlier one's fragments, or one whose fragment
    // differs from the one in its place.
    Forget(found);
    found = bags_.end();
  }
  const int64_t cost = static_cast<int64_t>(packet.data.size()) + kFragmentCost;
  if (found == bags_.end()) {
    if (!budget_->Reserve(cost)) return std::nullopt;
    Bag& bag = bags_[packet.pkt_id];
    bag.total = packet.frag_total;
    bag.fragments.resize(packet.frag_total);
    bag.held = cost;
    bag.count = 1;
    bag.touched = now;
    bag.touched_at = order;
    bag.fragments[packet.frag_id] = std::move(packet);
    return std::nullopt;
  }
  Bag& bag = found->second;
  if (bag.fragments[packet.frag_id]) return std::nullopt;
  if (!budget_->Reserve(cost)) return std::nullopt;
  bag.held += cost;
  bag.touched = now;
  // Feeds that numbered their packets in one order may take the lock in another.
  if (static_cast<int64_t>(order - bag.touched_at) > 0) bag.touched_at = order;
  const uint8_t slot = packet.frag_id;
  bag.fragments[slot] = std::move(packet);
  if (++bag.count < bag.total) return std::nullopt;

  size_t size = 0;
  for (const auto& fragment : bag.fragments) size += fragment->data.size();
  std::optional<Packet> whole;
  if (size <= 0xffff) {
    whole = std::move(*bag.fragments[0]);
    whole->data.reserve(size);
    for (size_t i = 1; i < bag.fragments.size(); ++i) {
      const Bytes& data = bag.fragments[i]->data;
      whole->data.insert(whole->data.end(), data.begin(), data.end());
    }
    whole->frag_total = 1;
    whole->frag_id = 0;
  }
  Forget(found);
  return whole;
}

}  // namespace kestrune::tuic::v5
