// The textual encoding of keys and certificates (RFC 7468).
#pragma once

#include <string>
#include <vector>

#include "core/wire/crypto/secret.h"

namespace kestrune::tls {

struct PemBlock {
  std::string label;
  crypto::Secret content;
};

// The well-formed blocks of a text, in order. Indentation and anything between blocks is ignored.
std::vector<PemBlock> ParsePem(std::string_view text);
std::string EncodePem(std::string_view label, ByteView content);

}  // namespace kestrune::tls
