// Joins the fragments of version 5's packets. Fragments of one packet share its PKT_ID and
// FRAG_TOTAL; the first carries the address. A packet not complete within 10 s of its last
// fragment is forgotten, and what the associations of one connection hold for joining together
// has a ceiling, so that a peer that never finishes its packets cannot fill our memory.
#pragma once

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
  // fragment of another FRAG_TOTAL, or another fragment in a place already filled, starts the
  // packet afresh.
  std::optional<Packet> Feed(Packet packet);

 private:
  struct Bag {
    uint8_t total = 0;
    uint8_t count = 0;
    std::vector<std::optional<Packet>> fragments;
    int64_t held = 0;
    TimePoint touched;
  };
  void Forget(std::unordered_map<uint16_t, Bag>::iterator bag);
  void SweepLocked(TimePoint now);

  const ReassemblyBudgetPtr budget_;
  std::mutex mutex_;
  std::unordered_map<uint16_t, Bag> bags_;
  TimePoint last_sweep_;
};

}  // namespace kestrune::tuic::v5
