#include "core/Corvane/transport/anytls/padding.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::anytls {
namespace {

struct Range {
  int64_t low;
  int64_t high;
};

// Either part may be the larger; a low end of 0 or less makes no range.
std::optional<Range> ParseRange(std::string_view item) {
  const std::vector<std::string_view> parts = Split(item, "-");
  if (parts.size() != 2) return std::nullopt;
  const Result<int64_t> a = ParseInt<int64_t>(parts[0]);
  const Result<int64_t> b = ParseInt<int64_t>(parts[1]);
  if (!a || !b) return std::nullopt;
  const Range range{std::min(*a, *b), std::max(*a, *b)};
  if (range.low <= 0) return std::nullopt;
  return range;
}

// The largest size that a range can give: its high end is never drawn.
int64_t Largest(const Range& range) { return range.low == range.high ? range.low : range.high - 1; }

// Uniform in [0, bound), from the system's secure source.
uint64_t SecureBelow(uint64_t bound) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    const crypto::Secret random = crypto::RandomSecret(8);
    uint64_t value = 0;
    for (const uint8_t byte : random) value = value << 8 | byte;
    if (value < limit) return value % bound;
  }
}

bool IsPacketKey(std::string_view key) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SizesFit(const StringMap& scheme) {
  for (const auto& [key, value] : scheme) {
    if (!IsPacketKey(key)) continue;
    const int64_t limit = key == "0" ? kMaxOpeningPadding : kMaxRecordSize;
    for (const std::string_view item : Split(value, ",")) {
      const std::optional<Range> range = ParseRange(item);
      if (range && Largest(*range) > limit) return false;
    }
  }
  return true;
}

}  // namespace

std::string StringMapToBytes(const StringMap& map) {
  std::string bytes;
  for (const auto& [key, value] : map) {
    if (!bytes.empty()) bytes += '\n';
    bytes += key;
    bytes += '=';
    bytes += value;
  }
  return bytes;
}

StringMap StringMapFromBytes(std::string_view bytes) {
  StringMap map;
  for (const std::string_view line : Split(bytes, "\n")) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    map.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return map;
}

PaddingFactoryPtr PaddingFactory::New(std::string raw) {
  std::shared_ptr<PaddingFactory> factory(new PaddingFactory);
  factory->scheme_ = StringMapFromBytes(raw);
  if (factory->scheme_.empty()) return nullptr;
  const auto stop = factory->scheme_.find("stop");
  const Result<int64_t> value =
      ParseInt<int64_t>(stop == factory->scheme_.end() ? std::string_view() : stop->second);
  if (!value) return nullptr;
  if (!SizesFit(factory->scheme_)) return nullptr;
  factory->stop_ = static_cast<uint32_t>(*value);
  factory->md5_ = HexEncode(crypto::Md5(AsBytes(raw)));
  factory->raw_ = std::move(raw);
  return factory;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t packet) const {
  std::vector<int64_t> sizes;
  const auto entry = scheme_.find(std::to_string(packet));
  if (entry == scheme_.end()) return sizes;
  for (const std::string_view item : Split(entry->second, ",")) {
    if (const std::optional<Range> range = ParseRange(item)) {
      sizes.push_back(range->low == range->high
                          ? range->low
                          : range->low + static_cast<int64_t>(SecureBelow(
                                             static_cast<uint64_t>(range->high - range->low))));
    } else if (item == "c") {
      sizes.push_back(kCheckMark);
    }
  }
  return sizes;
}

PaddingHolder::PaddingHolder() : factory_(PaddingFactory::New(std::string(kDefaultSchemeText))) {}

PaddingFactoryPtr PaddingHolder::Load() const {
  std::lock_guard lock(mutex_);
  return factory_;
}

bool PaddingHolder::Update(std::string raw) {
  PaddingFactoryPtr factory = PaddingFactory::New(std::move(raw));
  if (!factory) return false;
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
  return true;
}

}  // namespace kestrune::anytls
