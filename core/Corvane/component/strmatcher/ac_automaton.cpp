/*
 * Turns the keywords into a table of states and runs a text through it with one lookup per byte.
 * The constructor assigns byte classes first, because their number is the row width of the table,
 * then adds the keywords as a trie, and last has LinkFailures fill the missing edges.
 */
#include "core/Corvane/component/strmatcher/ac_automaton.h"

#include <deque>

#include "base/text.h"

namespace kestrune::strmatcher {

ACAutomaton::ACAutomaton(std::span<const std::string> keywords) {
  for (const std::string& keyword : keywords) {
    for (const char byte : keyword) {
      uint8_t& lower = class_of_[static_cast<uint8_t>(ToLower(byte))];
      // Both cases of a letter share a class, which leaves at most 231 classes with class 0, so a
      // byte can hold them.
      if (lower == 0) lower = class_of_[static_cast<uint8_t>(ToUpper(byte))] = class_count_++;
    }
  }
  next_.resize(class_count_);
  accepts_.push_back(false);
  for (const std::string& keyword : keywords) Add(keyword);
  LinkFailures();
}

void ACAutomaton::Add(std::string_view keyword) {
  uint32_t state = 0;
  for (const char byte : keyword) {
    const size_t edge = EdgeOf(state, byte);
    // Zero can mean "no edge" because no trie edge leads back to the root.
    if (next_[edge] == 0) {
      next_[edge] = accepts_.size();
      next_.resize(next_.size() + class_count_);
      accepts_.push_back(false);
    }
    state = next_[edge];
  }
  // An empty keyword marks the root, and then every text matches.
  accepts_[state] = true;
}

// A state's failure state is that of its longest proper suffix. It lends the state its missing
// edges, and its keywords.
void ACAutomaton::LinkFailures() {
  std::deque<std::pair<uint32_t, uint32_t>> queue;
  for (size_t k = 0; k < class_count_; ++k) {
    if (next_[k] != 0) queue.emplace_back(next_[k], 0);
  }
  // Breadth first, so the failure state, which is nearer the root, already has its full row.
  for (; !queue.empty(); queue.pop_front()) {
    const auto [state, failure] = queue.front();
    if (accepts_[failure]) accepts_[state] = true;
    for (size_t k = 0; k < class_count_; ++k) {
      uint32_t& target = next_[state * class_count_ + k];
      const uint32_t fallback = next_[failure * class_count_ + k];
      if (target == 0) {
        target = fallback;
      } else {
        queue.emplace_back(target, fallback);
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  uint32_t state = 0;
  for (size_t i = 0; i < text.size() && !accepts_[state]; ++i) {
    state = next_[EdgeOf(state, text[i])];
  }
  return accepts_[state];
}

}  // namespace kestrune::strmatcher
