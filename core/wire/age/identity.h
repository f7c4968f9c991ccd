// The private keys of the age format: X25519, and the hybrid of ML-KEM-768 and X25519.
#pragma once

#include <string_view>
#include <vector>

#include "core/wire/crypto/secret.h"

namespace kestrune::age {

struct Identity {
  enum class Kind { kX25519, kHybrid };

  Kind kind;
  crypto::Secret key;  // for the hybrid kind, the seed of its two keys
};

// One identity a line; blank lines and those that start with "#" are passed over. There must be at
// least one. An error names a line by its number, never by its content.
Result<std::vector<Identity>> ParseIdentities(std::string_view text);

}  // namespace kestrune::age
