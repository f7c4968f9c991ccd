/*
 * Implements hashing over libcrypto's digest contexts, and builds HMAC and the key derivations on
 * top. Hasher and HmacHasher keep a running state and finish only copies of it, so that more can
 * be added after a sum. Hmac does the same work as HmacHasher for a message that is at hand, and
 * HkdfExtract, HkdfExpand and PHash are built from calls to it.
 */
#include "core/wire/crypto/digest.h"

#include "core/wire/crypto/openssl.h"

namespace kestrune::crypto {
namespace {

// N has to be the digest size of `hash`: the library writes that many bytes and is not told the
// size of the array.
template <size_t N>
std::array<uint8_t, N> FixedDigest(Hash hash, ByteView message) {
  std::array<uint8_t, N> digest;
  Must(
      EVP_Digest(message.data(), message.size(), digest.data(), nullptr, Algorithm(hash), nullptr));
  return digest;
}

// The key as long as a block, each byte xored with the inner pad's.
Secret InnerPad(Hash hash, ByteView key) {
  const size_t block = BlockSize(hash);
  // With SHA-256, whose block is 64 bytes, a key of 65 bytes is first hashed to 32 and one of 64
  // is used as it is.
  Secret pad = key.size() > block ? TakeSecret(Digest(hash, {key})) : ToSecret(key);
  pad.resize(block);
  for (uint8_t& byte : pad) byte ^= 0x36;
  return pad;
}

// Takes the inner pad off and puts the outer one on in one step, so the key is not needed again. A
// key byte 0x01 stands as 0x37 and becomes 0x5d, which is 0x01 ^ 0x5c.
void ToOuterPad(Secret& pad) {
  for (uint8_t& byte : pad) byte ^= 0x36 ^ 0x5c;
}

}  // namespace

size_t DigestSize(Hash hash) { return EVP_MD_get_size(Algorithm(hash)); }
size_t BlockSize(Hash hash) { return EVP_MD_get_block_size(Algorithm(hash)); }

void Hasher::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Hasher::Hasher(Hash hash) : context_(MustHave(EVP_MD_CTX_new())) {
  Must(EVP_DigestInit_ex2(context_.get(), Algorithm(hash), nullptr));
}

Hasher::Hasher(const Hasher& other) : context_(MustHave(EVP_MD_CTX_new())) {
  Must(EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()));
}

Hasher& Hasher::Update(ByteView bytes) {
  Must(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
  return *this;
}

Bytes Hasher::Sum() const {
  // Finishing ends a context, so it is done to a copy and this one can go on.
  const Hasher last(*this);
  Bytes digest(EVP_MD_CTX_get_size(context_.get()));
  Must(EVP_DigestFinal_ex(last.context_.get(), digest.data(), nullptr));
  return digest;
}

// `scratch` is left finished: it has to be overwritten with another state before it can take more
// bytes. The size is checked because the library writes a whole digest.
void Hasher::SumInto(MutableBytes digest, Hasher& scratch) const {
  Must(digest.size() == static_cast<size_t>(EVP_MD_CTX_get_size(context_.get())));
  Must(EVP_MD_CTX_copy_ex(scratch.context_.get(), context_.get()));
  Must(EVP_DigestFinal_ex(scratch.context_.get(), digest.data(), nullptr));
}

Bytes Digest(Hash hash, Pieces message) {
  Hasher hasher(hash);
  for (const ByteView piece : message) hasher.Update(piece);
  return hasher.Sum();
}

std::array<uint8_t, 16> Md5(ByteView message) { return FixedDigest<16>(Hash::kMd5, message); }
std::array<uint8_t, 28> Sha224(ByteView message) { return FixedDigest<28>(Hash::kSha224, message); }
std::array<uint8_t, 32> Sha256(ByteView message) { return FixedDigest<32>(Hash::kSha256, message); }

// Two hashers rather than EVP_MAC, whose every set-up looks the digest up again by name.
HmacHasher::HmacHasher(Hash hash, ByteView key) : inner_(hash), outer_(hash), scratch_(hash) {
  Secret pad = InnerPad(hash, key);
  inner_.Update(pad);
  ToOuterPad(pad);
  outer_.Update(pad);
}

HmacHasher& HmacHasher::Update(ByteView bytes) {
  inner_.Update(bytes);
  return *this;
}

// Though const, this writes to `scratch_`, so two threads may not call it on one object at once.
Bytes HmacHasher::Sum() const {
  Bytes digest(EVP_MD_CTX_get_size(inner_.context_.get()));
  inner_.SumInto(digest, scratch_);
  // The scratch state is the finished inner hash's: the outer one goes on from a copy in it.
  Must(EVP_MD_CTX_copy_ex(scratch_.context_.get(), outer_.context_.get()));
  scratch_.Update(digest);
  // The inner digest has been absorbed by now, so its buffer can take the result.
  Must(EVP_DigestFinal_ex(scratch_.context_.get(), digest.data(), nullptr));
  return digest;
}

// One context, which hashes the inner message and then, started again, the outer one: a running
// HmacHasher sets up three, and key derivation takes many of these at each handshake.
Bytes Hmac(Hash hash, ByteView key, Pieces message) {
  Secret pad = InnerPad(hash, key);
  const OwnedDigestContext context(MustHave(EVP_MD_CTX_new()));
  Bytes digest(DigestSize(hash));
  Must(EVP_DigestInit_ex2(context.get(), Algorithm(hash), nullptr));
  Must(EVP_DigestUpdate(context.get(), pad.data(), pad.size()));
  for (const ByteView piece : message) {
    Must(EVP_DigestUpdate(context.get(), piece.data(), piece.size()));
  }
  Must(EVP_DigestFinal_ex(context.get(), digest.data(), nullptr));
  ToOuterPad(pad);
  Must(EVP_DigestInit_ex2(context.get(), Algorithm(hash), nullptr));
  Must(EVP_DigestUpdate(context.get(), pad.data(), pad.size()));
  Must(EVP_DigestUpdate(context.get(), digest.data(), digest.size()));
  Must(EVP_DigestFinal_ex(context.get(), digest.data(), nullptr));
  return digest;
}

// The salt is the HMAC key and the secret is the message, the reverse of the parameters' order.
Secret HkdfExtract(Hash hash, ByteView secret, ByteView salt) {
  return TakeSecret(Hmac(hash, salt, {secret}));
}

// Each block is the HMAC of the block before it, `info` and a counter from 1; the first has an
// empty block before it. For 80 bytes with SHA-256, three blocks make 96 and the last 16 are cut
// off.
Secret HkdfExpand(Hash hash, ByteView key, ByteView info, size_t size) {
  // The counter is one byte, and past 255 it would wrap to 0.
  Must(size <= 255 * DigestSize(hash));
  Secret output;
  Secret block;
  for (uint8_t counter = 1; output.size() < size; ++counter) {
    block = TakeSecret(Hmac(hash, key, {block, info, ByteView(&counter, 1)}));
    output.insert(output.end(), block.begin(), block.end());
  }
  output.resize(size);
  return output;
}

Secret Hkdf(Hash hash, ByteView secret, ByteView salt, ByteView info, size_t size) {
  return HkdfExpand(hash, HkdfExtract(hash, secret, salt), info, size);
}

// `chain` starts as the seed and is hashed again each round, and the output is the HMAC of `chain`
// and the seed together. 48 bytes with SHA-256 take two rounds, cut from 64. There is no counter,
// so the size has no such limit as in HkdfExpand.
Secret PHash(Hash hash, ByteView secret, ByteView seed, size_t size) {
  Secret output;
  Secret chain = ToSecret(seed);
  while (output.size() < size) {
    chain = TakeSecret(Hmac(hash, secret, {chain}));
    const Secret block = TakeSecret(Hmac(hash, secret, {chain, seed}));
    output.insert(output.end(), block.begin(), block.end());
  }
  output.resize(size);
  return output;
}

}  // namespace kestrune::crypto
