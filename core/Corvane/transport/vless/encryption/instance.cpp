#include "core/Corvane/transport/vless/encryption/instance.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/blake3.h"
#include "core/wire/crypto/curve25519.h"

namespace kestrune::vless::encryption {
namespace {

constexpr size_t kKeyItemSize = 20;
constexpr int64_t kMaxPaddingSum = 65553;
constexpr size_t kX25519Relay = 64;
constexpr size_t kMlKemRelay = 1120;
constexpr size_t kLink = 32;

// Keys are secrets on the server's side, so an error shows none of them.
std::string Masked(std::string_view value) {
  std::vector<std::string> items;
  for (const std::string_view item : Split(value, ".")) {
    items.emplace_back(item.size() >= kKeyItemSize ? "***" : item);
  }
  return Join(items, ".");
}

struct ParsedValue {
  uint32_t mode;
  std::string_view third;
  std::vector<Bytes> keys;
  std::string padding;
};

// Fails with nothing but whether the value is well formed; the caller words that.
std::optional<ParsedValue> ParseValue(std::string_view value,
                                      std::initializer_list<size_t> key_sizes) {
  const std::vector<std::string_view> items = Split(value, ".");
  if (items.size() < 4 || items[0] != kMethod) return std::nullopt;
  ParsedValue parsed;
  if (items[1] == "native") {
    parsed.mode = kXorNative;
  } else if (items[1] == "xorpub") {
    parsed.mode = kXorPublicKeys;
  } else if (items[1] == "random") {
    parsed.mode = kXorRandom;
  } else {
    return std::nullopt;
  }
  parsed.third = items[2];
  std::vector<std::string_view> padding;
  for (size_t i = 3; i < items.size(); ++i) {
    if (items[i].size() < kKeyItemSize) {
      padding.push_back(items[i]);
      continue;
    }
    Result<Bytes> key = Base64Decode(items[i], Base64::kRawUrl);
    if (!key || std::find(key_sizes.begin(), key_sizes.end(), key->size()) == key_sizes.end()) {
      return std::nullopt;
    }
    parsed.keys.push_back(std::move(*key));
  }
  parsed.padding = Join(padding, ".");
  return parsed;
}

Hash32 HashOf(ByteView key) {
  Hash32 hash;
  crypto::Blake3(key, hash);
  return hash;
}

}  // namespace

Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lengths,
                    std::vector<PaddingItem>& gaps) {
  if (text.empty()) return {};
  int64_t sum = 0;
  const std::vector<std::string_view> items = Split(text, ".");
  for (size_t i = 0; i < items.size(); ++i) {
    const std::vector<std::string_view> parts = Split(items[i], "-");
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail("invalid padding lenth/gap parameter: {}", items[i]);
    }
    const PaddingItem item{TRY(ParseInt<int64_t>(parts[0])), TRY(ParseInt<int64_t>(parts[1])),
                           TRY(ParseInt<int64_t>(parts[2]))};
    if (i == 0 && (item.probability < 100 || item.min < 35 || item.max < 35)) {
      return Fail("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
      lengths.push_back(item);
      // Each bound is at most one more than the limit, so the sum can't wrap.
      sum += std::min(std::max(item.min, item.max), kMaxPaddingSum + 1);
      if (sum > kMaxPaddingSum) sum = kMaxPaddingSum + 1;
    } else {
      gaps.push_back(item);
    }
  }
  if (sum > kMaxPaddingSum) return Fail("total padding length must not be larger than 65553");
  return {};
}

Status KeyChain::Add(Bytes public_key) {
  relays_length += public_key.size() == crypto::kCurve25519KeySize ? kX25519Relay : kMlKemRelay;
  hashes.push_back(HashOf(public_key));
  public_keys.push_back(std::move(public_key));
  return {};
}

Status KeyChain::Finish(uint32_t mode, std::string_view padding) {
  relays_length -= kLink;
  xor_mode = mode;
  return ParsePadding(padding, padding_lengths, padding_gaps);
}

Status ClientInstance::Init(const std::vector<Bytes>& keys, uint32_t xor_mode, uint32_t seconds,
                            std::string_view padding) {
  if (!chain_.public_keys.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsPKeysBytes");
  for (const Bytes& key : keys) {
    if (key.size() != crypto::kCurve25519KeySize) {
      // Checks the coefficients, which a random key of the right size fails.
      TRY(crypto::MlKemEncapsulate(key), "invalid ML-KEM-768 encapsulation key");
    }
    TRY(chain_.Add(key));
  }
  seconds_ = seconds;
  return chain_.Finish(xor_mode, padding);
}

Status ServerInstance::Init(const std::vector<Bytes>& keys, uint32_t xor_mode, int64_t seconds_from,
                            int64_t seconds_to, std::string_view padding) {
  if (!chain_.public_keys.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsSKeysBytes");
  for (const Bytes& key : keys) {
    PrivateKey& added = private_keys_.emplace_back();
    if (key.size() == crypto::kCurve25519KeySize) {
      added.x25519 = crypto::ToSecret(key);
      const crypto::Curve25519PublicKey public_key = crypto::X25519PublicKey(key);
      TRY(chain_.Add(Bytes(public_key.begin(), public_key.end())));
    } else {
      added.mlkem = TRY(crypto::MlKemKey::FromSeed(key));
      TRY(chain_.Add(added.mlkem->encapsulation_key()));
    }
  }
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  TRY(chain_.Finish(xor_mode, padding));
  if (seconds_from > 0 || seconds_to > 0) {
    tickets_on_ = true;
    tickets_.reserve(1024);
    tasks_.Spawn([this] {
      while (Sleep(tasks_.context(), 60s) && SweepTickets()) {
      }
    });
  }
  return {};
}

Status ServerInstance::Close() {
  {
    const std::lock_guard hold(lock_);
    closed_ = true;
  }
  tasks_.Close();
  return {};
}

Result<ClientInstancePtr> NewClient(std::string_view value) {
  if (value.empty() || value == "none") return nullptr;
  std::optional<ParsedValue> parsed =
      ParseValue(value, {crypto::kCurve25519KeySize, crypto::kMlKemEncapsulationKeySize});
  uint32_t seconds = 0;
  if (parsed && parsed->third == "0rtt") {
    seconds = 1;
  } else if (!parsed || parsed->third != "1rtt") {
    return Fail("invaild vless encryption value: {}", Masked(value));
  }
  auto instance = std::make_shared<ClientInstance>();
  TRY(instance->Init(parsed->keys, parsed->mode, seconds, parsed->padding),
      "failed to use encryption");
  return instance;
}

Result<ServerInstancePtr> NewServer(std::string_view value) {
  if (value.empty() || value == "none") return nullptr;
  const auto invalid = [&] { return Fail("invaild vless decryption value: {}", Masked(value)); };
  std::optional<ParsedValue> parsed =
      ParseValue(value, {crypto::kCurve25519KeySize, crypto::kMlKemSeedSize});
  if (!parsed) return invalid();
  std::string_view lifetime = parsed->third;
  if (lifetime.ends_with('s')) lifetime.remove_suffix(1);
  const std::vector<std::string_view> bounds = Split(lifetime, "-", 2);
  const Result<int64_t> from = ParseInt<int64_t>(bounds[0]);
  const Result<int64_t> to = bounds.size() > 1 ? ParseInt<int64_t>(bounds[1]) : Result<int64_t>(0);
  if (!from || !to) return invalid();
  auto instance = MakeClosable<ServerInstance>();
  TRY(instance->Init(parsed->keys, parsed->mode, *from, *to, parsed->padding),
      "failed to use decryption");
  return instance;
}

}  // namespace kestrune::vless::encryption
