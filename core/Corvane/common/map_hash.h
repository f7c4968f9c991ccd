// A string hash under a key that is drawn once per process: stable while the core runs, and nothing
// that a peer can predict or follow from one run to the next.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune {

uint64_t MapHash(std::string_view text);

// The same hash, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view text);

}  // namespace kestrune
