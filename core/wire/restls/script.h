// A restls-script: the lengths, and the requests for answers, of the first records that each side
// sends after the handshake, so that they keep the rhythm of the site's own traffic.
//
//   "N"    exactly N bytes          "N~R"  a fresh length in [N, N+R) for each connection
//   "N?R"  one drawn at start-up   "<M"   after this record, ask the peer for M records
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::restls {

inline constexpr std::string_view kDefaultScript =
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200";

struct ScriptLine {
  uint32_t base = 0;
  uint32_t range = 0;  // 0 for a fixed length
  bool per_connection = false;
  uint8_t response = 0;

  // The length of data and padding together for this record.
  size_t Target() const;
};

// Read-only once parsed; any task may use it.
struct Script {
  std::vector<ScriptLine> lines;

  // An empty text is the default script.
  static Result<Script> Parse(std::string_view text);
};

}  // namespace kestrune::restls
