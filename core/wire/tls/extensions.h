// Extension lists, and the bodies of the extensions that have a structure.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "core/wire/tls/alert.h"
#include "core/wire/tls/protocol.h"

namespace kestrune::tls {

// Runs `read` over bytes that it must use up. Too few or too many are refused as a malformed
// `what`.
template <typename Read>
auto Decode(ByteView bytes, std::string_view what, Read read) {
  ByteReader reader(bytes);
  auto result = read(reader);
  if (result ? !reader.empty() : !AlertFor(result.error())) {
    result = Refuse(Alert::kDecodeError, fmt::format("malformed {}", what));
  }
  return result;
}

// Suites, groups, versions or schemes.
using CodeList = std::vector<uint16_t>;

inline bool Lists(std::span<const uint16_t> codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

struct Extension {
  uint16_t type = 0;
  Bytes body;
};

// In wire order, each type at most once.
struct Extensions {
  static Result<Extensions> Read(ByteReader& reader);
  void Write(ByteWriter& writer) const;

  // Null when there is none.
  const Bytes* Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  // In place if it is there; else last, but before any padding.
  void Set(uint16_t type, Bytes body);
  void Remove(uint16_t type);

  std::vector<Extension> list;
};

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes key;
};

// `width` is that of the list's length.
Result<CodeList> ReadCodes(ByteReader& reader, size_t width);
Result<CodeList> DecodeCodes(ByteView body, size_t width);
Bytes EncodeCodes(std::span<const uint16_t> codes, size_t width);
// A body that is one number.
Result<uint16_t> DecodeCode(ByteView body);
Bytes EncodeCode(uint16_t code);

Result<std::string> DecodeServerName(ByteView body);
Bytes EncodeServerName(std::string_view name);
// What goes into server_name: no final dot, and nothing for an IP address.
std::string_view NameToSend(std::string_view server_name);

Result<std::vector<std::string>> DecodeAlpn(ByteView body);
Bytes EncodeAlpn(const std::vector<std::string>& protocols);

Result<std::vector<KeyShareEntry>> DecodeClientShares(ByteView body);
Bytes EncodeClientShares(const std::vector<KeyShareEntry>& shares);
Result<KeyShareEntry> DecodeServerShare(ByteView body);
Bytes EncodeServerShare(const KeyShareEntry& share);

}  // namespace kestrune::tls
