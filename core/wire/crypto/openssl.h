// For sources that call OpenSSL themselves; never included from a public header.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "base/error.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::crypto {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedDigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

const EVP_MD* Algorithm(Hash hash);

// The reason for the last failure. Empties the thread's error queue, which all tasks of a loop
// share: call it, or ERR_clear_error, after every failure and before the task next waits.
Error TakeOpenSslError();

// For calls that fail only when memory is out or the caller is at fault. Throws.
void Must(bool succeeded);
template <typename T>
T* MustHave(T* object) {
  Must(object != nullptr);
  return object;
}

}  // namespace kestrune::crypto
