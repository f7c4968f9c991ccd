/*
 * Seals secrets into text for storage and opens them again, with a key kept in a file in the given
 * folder. Both ways go through LoadKey, but only sealing may create the key: a new one could not
 * open what an earlier key sealed.
 */
#include "platform/secrets.h"

#include <sodium.h>

#include <mutex>

#include "base/encoding.h"
#include "platform/files.h"
#include "platform/random.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kMark = "protected:1:";
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

Result<Bytes> LoadKey(const std::filesystem::path& folder, bool create) {
  static std::mutex mutex;  // two threads must not each make a key
  const std::lock_guard lock(mutex);
  if (sodium_init() < 0) return Fail("the cipher library did not start");

  const std::filesystem::path path = folder / "secrets.key";
  const Result<std::string> stored = ReadFile(path);
  if (stored && stored->size() == kKeySize) return Bytes(stored->begin(), stored->end());
  // Only a missing file or one of the wrong size leads on to a new key. Any other read error ends
  // here, so that a good key that can't be read just now is not replaced.
  if (!stored && !stored.error().Is(kErrNotExist)) return Fail(stored.error());
  if (!create) return Fail("the key of the stored secrets is missing or damaged");
  if (stored) TRY(SetAside(path));
  Bytes key = RandomBytes(kKeySize);
  // The key is handed out only once it is on disk, or a secret could be sealed with a key that
  // nobody can load again.
  TRY(WriteFile(path, key));
  return key;
}

}  // namespace

Result<std::string> ProtectSecret(const std::filesystem::path& folder, std::string_view secret) {
  if (secret.empty()) return std::string();
  const Bytes key = TRY(LoadKey(folder, true));
  // The sealed bytes are nonce, ciphertext and tag: 24 + 5 + 16 = 45 for a five-byte secret.
  // Resizing keeps the fresh nonce at the front, where RevealSecret looks for it.
  Bytes sealed = RandomBytes(kNonceSize);
  sealed.resize(kNonceSize + secret.size() + kTagSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(&sealed[kNonceSize], nullptr, AsBytes(secret).data(),
                                             secret.size(), nullptr, 0, nullptr, sealed.data(),
                                             key.data());
  return std::string(kMark) + Base64Encode(sealed);
}

Result<std::string> RevealSecret(const std::filesystem::path& folder, std::string_view stored) {
  // Text without the mark was never sealed and comes back as it is, without needing a key.
  if (!stored.starts_with(kMark)) return std::string(stored);
  const Bytes key = TRY(LoadKey(folder, false));
  const Bytes sealed = TRY(Base64Decode(stored.substr(kMark.size())));
  // Without this check the unsigned subtraction below would wrap round to a huge size.
  if (sealed.size() < kNonceSize + kTagSize) return Fail("a stored secret is cut short");
  Bytes secret(sealed.size() - kNonceSize - kTagSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(secret.data(), nullptr, nullptr,
                                                 &sealed[kNonceSize], sealed.size() - kNonceSize,
                                                 nullptr, 0, sealed.data(), key.data()) != 0) {
    return Fail("a stored secret does not open with this user's key");
  }
  return std::string(AsText(secret));
}

}  // namespace kestrune::platform
