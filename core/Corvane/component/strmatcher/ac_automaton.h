// Finds out in one pass whether any of many keywords occurs in a text (Aho and Corasick). The case
// of ASCII letters is ignored. Immutable.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::strmatcher {

class ACAutomaton {
 public:
  explicit ACAutomaton(std::span<const std::string> keywords = {});

  bool Match(std::string_view text) const;

 private:
  size_t EdgeOf(uint32_t state, char byte) const {
    return state * class_count_ + class_of_[static_cast<uint8_t>(byte)];
  }
  void Add(std::string_view keyword);
  void LinkFailures();

  // Each byte that a keyword uses has a class of its own; all others share class 0.
  std::array<uint8_t, 256> class_of_{};
  size_t class_count_ = 1;
  std::vector<uint32_t> next_;  // by state and class; the root is state 0
  std::vector<bool> accepts_;   // whether a keyword ends in a state
};

}  // namespace kestrune::strmatcher
