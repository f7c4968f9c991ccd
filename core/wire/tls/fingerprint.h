// The shapes of browsers' hellos, as data.
#pragma once

#include <string_view>

#include "core/wire/tls/hello.h"

namespace kestrune::tls {

struct Fingerprint {
  // The two habits of sending a decoy where Encrypted Client Hello would go.
  enum class DecoyEch { kChrome, kFirefox };

  // In the lists, this stands for a GREASE value that each connection draws.
  static constexpr uint16_t kGrease = 0x0a0a;

  std::string_view name;
  CodeList suites;
  CodeList extensions;
  CodeList groups;
  CodeList shares;
  CodeList versions;
  CodeList signature_schemes;
  CodeList certificate_compression;
  DecoyEch decoy_ech = DecoyEch::kChrome;
  // Every connection reorders the extensions between the first and the last.
  bool shuffled = false;
  // The hybrid share and the plain one have the same X25519 key.
  bool shares_x25519_key = false;
};

const std::vector<Fingerprint>& BrowserFingerprints();
// By a row's name or by that of a browser release close to one, in any case; else null.
const Fingerprint* FindFingerprint(std::string_view name);
// A made-up shape that imitates nobody. The same seed gives the same one.
Fingerprint RandomizedFingerprint(uint64_t seed);
// What we send when no browser is asked for.
const Fingerprint& PlainFingerprint();

// A hello of that shape, with a browser's ALPN list. Its shares have no keys yet, and its padding
// extension is empty.
ClientHello ShapeHello(const Fingerprint& fingerprint, std::string_view server_name);
// Sizes the padding extension, or drops it, by the rule that browsers follow.
ClientHello Padded(ClientHello hello);

}  // namespace kestrune::tls
