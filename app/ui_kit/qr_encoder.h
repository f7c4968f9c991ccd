// Makes QR codes: the text as bytes (with a UTF-8 marker where it is not ASCII), the lowest error
// correction level, the smallest version that holds it, and the mask that reads best.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::app {

struct QrModules {
  int size = 0;
  std::vector<uint8_t> dark;  // row by row, 1 for a dark module; no quiet zone around

  bool at(int x, int y) const { return dark[static_cast<size_t>(y * size + x)] != 0; }
};

// Fails for a text longer than the largest code holds. `mask` picks one of the eight masks
// instead of the best.
Result<QrModules> encodeQr(std::string_view text, int mask = -1);

}  // namespace kestrune::app
