// The two hello messages. Marshalling a parsed hello that has extensions gives back its bytes.
// A "message" always includes its four-byte header, and never a record's.
#pragma once

#include <optional>

#include "core/wire/tls/extensions.h"

namespace kestrune::tls {

// The longest ClientHello that is read.
inline constexpr size_t kMaxHelloSize = 65536;

struct ClientHello {
  static Result<ClientHello> Parse(ByteView message);
  // Reads a message's body, and leaves what follows it.
  static Result<ClientHello> Read(ByteReader& reader);
  Bytes Marshal() const;

  // Empty where the extension is missing.
  std::string ServerName() const;
  std::vector<std::string> Alpn() const;
  CodeList Versions() const;
  CodeList Groups() const;
  CodeList SignatureSchemes() const;
  std::vector<KeyShareEntry> Shares() const;
  // The key of one group's share; empty when there is none.
  Bytes Share(uint16_t group) const;

  bool OffersTls13() const { return Lists(Versions(), kVersionTls13); }
  // From both the groups and the shares.
  void RemoveGroup(uint16_t group);

  uint16_t legacy_version = kVersionTls12;
  Random random{};
  Bytes session_id;
  CodeList suites;
  Bytes compression_methods = {0};
  Extensions extensions;
};

struct ServerHello {
  static Result<ServerHello> Parse(ByteView message);
  Bytes Marshal() const;

  // The one that it selects.
  Result<uint16_t> Version() const;
  bool IsRetryRequest() const { return random == kRetryRandom; }

  static constexpr Random kRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                          0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                          0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                          0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

  uint16_t legacy_version = kVersionTls12;
  Random random{};
  Bytes session_id;
  uint16_t suite = 0;
  Extensions extensions;
};

// The ClientHello in the first bytes of a connection, which may span records; none while more
// bytes are needed.
Result<std::optional<ClientHello>> FindClientHello(ByteView received);

}  // namespace kestrune::tls
