// DPAPI seals secrets with a key of the user's logon, which the system keeps; nothing of it lies in
// the support folder.
#include "platform/secrets.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <dpapi.h>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// Tells sealed values from plain ones in RevealSecret; changing it would make stored secrets come
// back as their sealed text.
constexpr std::string_view kMark = "protected:dpapi:";

// Copies nothing: `bytes` must outlive the call that takes the blob. The cast is there because
// DATA_BLOB has no const form, though both callers pass it as input.
DATA_BLOB Blob(ByteView bytes) {
  return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

Result<std::string> ProtectSecret(const std::filesystem::path&, std::string_view secret) {
  if (secret.empty()) return std::string();
  DATA_BLOB input = Blob(AsBytes(secret)), sealed{};
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &sealed)) {
    return Fail("protect a secret: {}", LastWindowsError());
  }
  // The system allocates the sealed bytes, and the caller has to free them with LocalFree.
  const ScopeExit release([&] { LocalFree(sealed.pbData); });
  return std::string(kMark) + Base64Encode(ByteView(sealed.pbData, sealed.cbData));
}

Result<std::string> RevealSecret(const std::filesystem::path&, std::string_view stored) {
  // A value without the mark is returned as it stands, which covers the empty text that
  // ProtectSecret gives for an empty secret.
  if (!stored.starts_with(kMark)) return std::string(stored);
  const Bytes sealed = TRY(Base64Decode(stored.substr(kMark.size())));
  DATA_BLOB input = Blob(sealed), secret{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &secret)) {
    return Fail("a stored secret does not open with this user's key: {}", LastWindowsError());
  }
  const ScopeExit release([&] {
    // Wiped before the memory is freed, after the returned string has been copied from it.
    SecureZeroMemory(secret.pbData, secret.cbData);
    LocalFree(secret.pbData);
  });
  return std::string(reinterpret_cast<const char*>(secret.pbData), secret.cbData);
}

}  // namespace kestrune::platform
