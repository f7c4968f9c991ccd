// What the fragments held for joining may take of our memory, shared by all that join the packets
// of one connection: each piece is reserved before it is kept and given back when it goes, so that
// a peer that never finishes its packets cannot fill our memory. Any task may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrune {

class ReassemblyBudget {
 public:
  explicit ReassemblyBudget(int64_t limit) : left_(limit) {}
  // Whether the bytes could be had; nothing is taken when they can't.
  bool Reserve(int64_t bytes) {
    if (left_.fetch_sub(bytes) - bytes >= 0) return true;
    left_ += bytes;
    return false;
  }
  void Release(int64_t bytes) { left_ += bytes; }

 private:
  std::atomic<int64_t> left_;
};
using ReassemblyBudgetPtr = std::shared_ptr<ReassemblyBudget>;

// What one connection's packets may hold together.
inline constexpr int64_t kReassemblyLimit = 4 << 20;

}  // namespace kestrune
