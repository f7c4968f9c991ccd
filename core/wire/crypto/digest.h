// Hash functions, HMAC and HKDF. An object is for one task at a time; the functions are for any.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"
#include "core/wire/crypto/secret.h"

struct evp_md_ctx_st;

namespace kestrune::crypto {

enum class Hash { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512, kSha3_256, kSha3_512 };

size_t DigestSize(Hash hash);
size_t BlockSize(Hash hash);

// A message given in pieces, which are taken as if joined.
using Pieces = std::initializer_list<ByteView>;

// A running hash. A copy goes on from the same state.
class Hasher {
 public:
  explicit Hasher(Hash hash);
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other) { return *this = Hasher(other); }
  Hasher(Hasher&&) = default;
  Hasher& operator=(Hasher&&) = default;

  Hasher& Update(ByteView bytes);
  // The digest of everything so far. More may be added afterwards.
  Bytes Sum() const;
  // The same through `scratch`, a hasher of the same function whose state it replaces: no
  // allocation, for digests taken often.
  void SumInto(MutableBytes digest, Hasher& scratch) const;

 private:
  friend class HmacHasher;

  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

Bytes Digest(Hash hash, Pieces message);
std::array<uint8_t, 16> Md5(ByteView message);
std::array<uint8_t, 28> Sha224(ByteView message);
std::array<uint8_t, 32> Sha256(ByteView message);

// A running HMAC, with the same contract as Hasher.
class HmacHasher {
 public:
  HmacHasher(Hash hash, ByteView key);

  HmacHasher& Update(ByteView bytes);
  Bytes Sum() const;

 private:
  Hasher inner_;
  Hasher outer_;
  mutable Hasher scratch_;  // where Sum finishes copies of the others
};

Bytes Hmac(Hash hash, ByteView key, Pieces message);

// RFC 5869. `size` is at most 255 digests.
Secret HkdfExtract(Hash hash, ByteView secret, ByteView salt);
Secret HkdfExpand(Hash hash, ByteView key, ByteView info, size_t size);
Secret Hkdf(Hash hash, ByteView secret, ByteView salt, ByteView info, size_t size);

// P_hash of RFC 5246 section 5, from which the PRFs of TLS 1.0 to 1.2 are built.
Secret PHash(Hash hash, ByteView secret, ByteView seed, size_t size);

}  // namespace kestrune::crypto
