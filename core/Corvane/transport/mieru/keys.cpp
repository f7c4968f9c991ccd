#include "core/Corvane/transport/mieru/keys.h"

#include <openssl/evp.h>

#include <atomic>

#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/openssl.h"
#include "platform/random.h"

namespace kestrune::mieru {
namespace {

constexpr int kIterations = 64;

std::atomic<int64_t> clock_offset = 0;

int64_t RoundToStep(int64_t seconds) {
  const int64_t rest = ((seconds % kKeyStepSeconds) + kKeyStepSeconds) % kKeyStepSeconds;
  const int64_t floor = seconds - rest;
  return rest * 2 >= kKeyStepSeconds ? floor + kKeyStepSeconds : floor;
}

}  // namespace

Key HashPassword(std::string_view user, std::string_view password) {
  Bytes message(password.begin(), password.end());
  message.push_back(0);
  message.insert(message.end(), user.begin(), user.end());
  return crypto::Sha256(message);
}

Key KeyAt(const Key& hashed_password, int64_t unix_seconds, int step) {
  std::array<uint8_t, 8> time;
  StoreBigEndian<uint64_t>(time, uint64_t(RoundToStep(unix_seconds) + step * kKeyStepSeconds));
  const std::array<uint8_t, 32> salt = crypto::Sha256(time);
  Key key;
  crypto::Must(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed_password.data()),
                                 int(hashed_password.size()), salt.data(), int(salt.size()),
                                 kIterations, EVP_sha256(), int(key.size()), key.data()) == 1);
  return key;
}

std::array<Key, 3> ReceiverKeys(const Key& hashed_password, int64_t unix_seconds) {
  return {KeyAt(hashed_password, unix_seconds, 0), KeyAt(hashed_password, unix_seconds, -1),
          KeyAt(hashed_password, unix_seconds, 1)};
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_offset.load(std::memory_order_relaxed);
}

void SetClockOffsetForTesting(std::chrono::seconds offset) {
  clock_offset.store(offset.count(), std::memory_order_relaxed);
}

std::array<uint8_t, 4> UserHint(std::string_view user, ByteView nonce) {
  Bytes message(user.begin(), user.end());
  const ByteView head = nonce.first(std::min<size_t>(nonce.size(), 16));
  message.insert(message.end(), head.begin(), head.end());
  const std::array<uint8_t, 32> digest = crypto::Sha256(message);
  std::array<uint8_t, 4> hint;
  CopyBytes(hint, ByteView(digest).first(4));
  return hint;
}

Nonce NewNonce(std::string_view user) {
  Nonce nonce;
  platform::FillRandom(nonce);
  CopyBytes(MutableBytes(nonce).last(4), UserHint(user, nonce));
  return nonce;
}

bool HasHint(std::string_view user, const Nonce& nonce) {
  const std::array<uint8_t, 4> hint = UserHint(user, nonce);
  return std::equal(hint.begin(), hint.end(), nonce.end() - 4);
}

void Increment(Nonce& nonce) {
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

}  // namespace kestrune::mieru
