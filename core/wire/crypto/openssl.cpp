/*
 * Fetches the digests that EVP calls use, and turns libcrypto's failures into errors or
 * exceptions.
 */
#include "core/wire/crypto/openssl.h"

#include <openssl/err.h>

#include <stdexcept>

namespace kestrune::crypto {

const EVP_MD* Algorithm(Hash hash) {
  // Fetched once: the EVP_sha256() family would look its implementation up at every use.
  static const std::array kAlgorithms = [] {
    const auto fetch = [](const char* name) {
      return MustHave(EVP_MD_fetch(nullptr, name, nullptr));
    };
    // Must follow the order of Hash's enumerators, whose values index this array.
    return std::array{fetch("MD5"),    fetch("SHA1"),   fetch("SHA224"),   fetch("SHA256"),
                      fetch("SHA384"), fetch("SHA512"), fetch("SHA3-256"), fetch("SHA3-512")};
  }();
  return kAlgorithms[static_cast<size_t>(hash)];
}

Error TakeOpenSslError() {
  // Takes the oldest error in the queue; null when the queue is empty or the reason has no text.
  const char* reason = ERR_reason_error_string(ERR_peek_error());
  ERR_clear_error();
  return Error(reason != nullptr ? reason : "cryptographic failure");
}

void Must(bool succeeded) {
  if (!succeeded) [[unlikely]]
    throw std::runtime_error("libcrypto: " + TakeOpenSslError().text());
}

}  // namespace kestrune::crypto
