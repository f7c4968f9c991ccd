// Joins the fragments of version 5's packets. Fragments of one packet share its PKT_ID and
// FRAG_TOTAL; the first carries the address. A packet not complete within 10 s of its last
// fragment is forgotten, and what the associations of one connection hold for joining together
// has a ceiling, so that a peer that never finishes its packets cannot fill our memory.
//
// A sender puts the fragments of a packet on the wire one after another, so a fragment that comes
// once many other packets have come since its packet's last one is of a new packet that reuses the
// id, as the ids of a busy association do once they wrap within those 10 s.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/Corvane/common/reassembly_budget.h"
#include "core/Corvane/transport/tuic/v5/protocol.h"

namespace kestrune::tuic::v5 {

// Any task may feed it. The associations of one connection share its budget.
class Defragger {
 public:
  explicit Defragger(ReassemblyBudgetPtr budget) : budget_(std::move(budget)) {}
  ~Defragger();
  Defragger(const Defragger&) = delete;
  Defragger& operator=(const Defragger&) = delete;

  // The whole packet once its last fragment is in; FRAG_TOTAL 0 or 1 is whole already. Fragments
  // out of range, duplicates, and what the budget or 65535 bytes of data can't hold are dropped. A
  // fragment of another FRAG_TOTAL, another fragment in a place already filled, or one that comes
  // too long after the packet's last, starts the packet afresh.
  std::optional<Packet> Feed(Packet packet);

 private:
  struct Bag {
    uint8_t total = 0;
    uint8_t count = 0;
    std::vector<std::optional<Packet>> fragments;
    int64_t held = 0;
    TimePoint touched;
    uint64_t touched_at = 0;  // the count of packets fed before its last fragment
  };
  void Forget(std::unordered_map<uint16_t, Bag>::iterator bag);
  void SweepLocked(TimePoint now);

  const ReassemblyBudgetPtr budget_;
  std::mutex mutex_;
  std::unordered_map<uint16_t, Bag> bags_;
  TimePoint last_sweep_;
  std::atomic<uint64_t> fed_{0};  // packets, whole ones too
};

}  // namespace kestrune::tuic::v5
