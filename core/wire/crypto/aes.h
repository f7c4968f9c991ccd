// The bare AES block cipher, for formats that encrypt single blocks. For one task at a time.
#pragma once

#include <memory>

#include "base/bytes.h"

struct evp_cipher_ctx_st;

namespace kestrune::crypto {

inline constexpr size_t kAesBlockSize = 16;

// A libcrypto cipher context, owned without its header.
struct FreeCipherContext {
  void operator()(evp_cipher_ctx_st* context) const;
};
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, FreeCipherContext>;

class BlockCipher;

class AesBlock {
 public:
  // The key has 16, 24 or 32 bytes.
  static Result<AesBlock> New(ByteView key);

  // In place, each block by itself. The size is a multiple of kAesBlockSize.
  void Encrypt(MutableBytes blocks);
  void Decrypt(MutableBytes blocks);

 private:
  AesBlock() = default;

  CipherContext encrypt_;
  CipherContext decrypt_;
  // Encrypts on the processor's AES instructions where it can: a packet's header protection
  // encrypts a block at a time, which libcrypto's cipher call costs more than.
  std::shared_ptr<BlockCipher> hardware_;
};

}  // namespace kestrune::crypto
