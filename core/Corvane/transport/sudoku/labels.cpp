#include "core/Corvane/transport/sudoku/labels.h"

#include <string>

#include "base/bytes.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::sudoku {

const std::array<uint64_t, kShuffleWords>& ShuffleStartWords() {
  static const std::array<uint64_t, kShuffleWords> words = [] {
    std::array<uint64_t, kShuffleWords> derived;
    for (size_t i = 0; i < kShuffleWords; ++i) {
      const std::string input = "kestrune-shuffle-" + std::to_string(i);
      derived[i] = LoadBigEndian<uint64_t>(crypto::Sha256(AsBytes(input)));
    }
    return derived;
  }();
  return words;
}

}  // namespace kestrune::sudoku
