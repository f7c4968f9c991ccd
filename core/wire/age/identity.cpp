/*
 * Reads age private keys from text, one to a line, by decoding their Bech32 form. ParseIdentities
 * splits and numbers the lines, ParseIdentity picks the kind by the prefix, and DecodeBech32
 * checks the checksum over prefix and data before it gives the key bytes.
 */
#include "core/wire/age/identity.h"

#include "base/text.h"

namespace kestrune::age {
namespace {

// Bech32 (BIP 173).
constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumLength = 6;

uint32_t AddToChecksum(uint32_t checksum, uint32_t value) {
  constexpr uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  const uint32_t top = checksum >> 25;
  checksum = (checksum & 0x1ffffff) << 5 ^ value;
  for (int bit = 0; bit < 5; ++bit) checksum ^= kGenerator[bit] * (top >> bit & 1);
  return checksum;
}

Result<crypto::Secret> DecodeBech32(std::string_view prefix, std::string_view data) {
  uint32_t checksum = 1;
  // The prefix enters in lower case: the top bits of each character, a zero, then the low five
  // bits of each.
  for (const char c : prefix) checksum = AddToChecksum(checksum, ToLower(c) >> 5);
  checksum = AddToChecksum(checksum, 0);
  for (const char c : prefix) checksum = AddToChecksum(checksum, ToLower(c) & 31);

  crypto::Secret bytes;
  uint32_t pending = 0;
  int bits = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t value = kAlphabet.find(ToLower(data[i]));
    if (value == std::string_view::npos || data[i] != ToUpper(data[i]))
      return Fail("invalid character");
    checksum = AddToChecksum(checksum, static_cast<uint32_t>(value));
    // The last six characters feed the checksum but carry no key bits.
    if (i + kChecksumLength >= data.size()) continue;
    pending = pending << 5 | static_cast<uint32_t>(value);
    if ((bits += 5) >= 8) bytes.push_back(static_cast<uint8_t>(pending >> (bits -= 8)));
  }
  if (checksum != 1) return Fail("invalid checksum");
  // A 32-byte key takes 52 characters, or 260 bits, which leaves four that must be zero; five or
  // more left would mean a surplus character.
  if (bits >= 5 || (pending & ((1u << bits) - 1)) != 0) return Fail("invalid padding");
  return bytes;
}

Result<Identity> ParseIdentity(std::string_view line) {
  // Bech32 data can't contain a 1, so the last one is the separator even if the prefix has its
  // own.
  const auto [prefix, data, found] = CutLast(line, "1");
  const bool hybrid = prefix == "AGE-SECRET-KEY-PQ-";
  if (!hybrid && prefix != "AGE-SECRET-KEY-") return Fail("unknown identity type");
  crypto::Secret key = TRY(DecodeBech32(prefix, data), "malformed secret key");
  if (key.size() != 32) return Fail("malformed secret key: invalid length");
  return Identity{hybrid ? Identity::Kind::kHybrid : Identity::Kind::kX25519, std::move(key)};
}

}  // namespace

Result<std::vector<Identity>> ParseIdentities(std::string_view text) {
  std::vector<Identity> identities;
  size_t number = 0;
  for (std::string_view line : Split(text, "\n")) {
    ++number;
    line = TrimSuffix(line, "\r");
    if (line.empty() || line.starts_with('#')) continue;
    identities.push_back(TRY(ParseIdentity(line), fmt::format("error at line {}", number)));
  }
  if (identities.empty()) return Fail("no secret keys found");
  return identities;
}

}  // namespace kestrune::age
