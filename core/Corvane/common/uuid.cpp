#include "core/Corvane/common/uuid.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune {
namespace {

constexpr size_t kHyphens[] = {8, 13, 18, 23};

UUID WithVersion(ByteView bytes, uint8_t version) {
  UUID uuid;
  CopyBytes(uuid.bytes, bytes);
  uuid.bytes[6] = (uuid.bytes[6] & 0x0f) | version << 4;
  uuid.bytes[8] = (uuid.bytes[8] & 0x3f) | 0x80;
  return uuid;
}

}  // namespace

Result<UUID> UUID::Parse(std::string_view text) {
  const bool braced = text.starts_with('{') && text.ends_with('}');
  std::string digits(braced ? text.substr(1, text.size() - 2) : TrimPrefix(text, "urn:uuid:"));
  if (digits.size() == 36 && std::all_of(std::begin(kHyphens), std::end(kHyphens),
                                         [&](size_t at) { return digits[at] == '-'; })) {
    std::erase(digits, '-');
  }
  // The text stays out of the error: an id is often a credential.
  if (digits.size() != 32) return Fail("invalid UUID length");
  const auto decoded = HexDecode(digits);
  if (!decoded) return Fail("invalid UUID format");
  UUID uuid;
  CopyBytes(uuid.bytes, *decoded);
  return uuid;
}

std::string UUID::ToString() const {
  std::string text = HexEncode(bytes);
  for (const size_t at : kHyphens) text.insert(at, 1, '-');
  return text;
}

// From the system's generator, which is asked for the bytes of 32 at a time: every connection takes
// one for its record, and a system call for each was one of the few dozen that a connection makes.
UUID NewUUIDV4() {
  struct Drawn {
    std::array<uint8_t, 32 * sizeof(UUID::bytes)> bytes;
    size_t used = sizeof(bytes);
  };
  // Of trivial destruction, since with MinGW a thread's storage is gone before its destructors run.
  static_assert(std::is_trivially_destructible_v<Drawn>);
  thread_local Drawn drawn;
  if (drawn.used == drawn.bytes.size()) {
    platform::FillRandom(drawn.bytes);
    drawn.used = 0;
  }
  const ByteView next = ByteView(drawn.bytes).subspan(drawn.used, sizeof(UUID::bytes));
  drawn.used += next.size();
  return WithVersion(next, 4);
}

UUID NewUUIDV5(const UUID& name_space, std::string_view name) {
  return WithVersion(crypto::Digest(crypto::Hash::kSha1, {name_space.bytes, AsBytes(name)}), 5);
}

UUID UUIDMap(std::string_view text) {
  const auto spelled = UUID::Parse(text);
  return spelled ? *spelled : NewUUIDV5(UUID(), text);
}

}  // namespace kestrune
