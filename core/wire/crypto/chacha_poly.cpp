/*
 * Builds the ChaCha20-Poly1305 construction for any even number of rounds, with libsodium used
 * just for Poly1305 and for wiping. The constructor lays out the constants, key and nonce in a
 * state that stays fixed; Block copies it, sets the counter and makes 64 bytes of key stream.
 * Block 0 is the one-time key of the tag, and Apply encrypts from block 1 on.
 */
#include "core/wire/crypto/chacha_poly.h"

#include <sodium.h>

#include <bit>

namespace kestrune::crypto {
namespace {

using State = std::array<uint32_t, 16>;

inline void QuarterRound(State& s, int a, int b, int c, int d) {
  s[d] = std::rotl(s[d] ^ (s[a] += s[b]), 16);
  s[b] = std::rotl(s[b] ^ (s[c] += s[d]), 12);
  s[d] = std::rotl(s[d] ^ (s[a] += s[b]), 8);
  s[b] = std::rotl(s[b] ^ (s[c] += s[d]), 7);
}

// Each pass does two rounds, four columns and then four diagonals, so an odd count would be
// rounded up. The input is not added here: Block does that itself, while the nonce extension needs
// the bare result.
State Permute(State s, int rounds) {
  for (int round = 0; round < rounds; round += 2) {
    QuarterRound(s, 0, 4, 8, 12);
    QuarterRound(s, 1, 5, 9, 13);
    QuarterRound(s, 2, 6, 10, 14);
    QuarterRound(s, 3, 7, 11, 15);
    QuarterRound(s, 0, 5, 10, 15);
    QuarterRound(s, 1, 6, 11, 12);
    QuarterRound(s, 2, 7, 8, 13);
    QuarterRound(s, 3, 4, 9, 14);
  }
  return s;
}

void Load(State& state, size_t first, ByteView bytes) {
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    state[first + i] = LoadLittleEndian<uint32_t>(bytes.subspan(4 * i));
  }
}

}  // namespace

// A nonce of 12 bytes fills words 13 to 15. Word 12 is the counter's, which Block overwrites
// whatever is left there.
ChaChaPoly::ChaChaPoly(int rounds, ByteView key, ByteView nonce) : rounds_(rounds), state_{} {
  Load(state_, 0, AsBytes("expand 32-byte k"));
  Load(state_, 4, key.first(32));
  if (nonce.size() == 12) {
    Load(state_, 13, nonce);
    return;
  }
  // HChaCha turns the key and the first 16 bytes of the nonce into the key that is used.
  Load(state_, 12, nonce.first(16));
  const State mixed = Permute(state_, rounds_);
  std::copy_n(mixed.begin(), 4, state_.begin() + 4);
  std::copy_n(mixed.begin() + 12, 4, state_.begin() + 8);
  // Clears the nonce word that the first step left here; the last 8 bytes of the nonce then fill
  // words 14 and 15.
  state_[13] = 0;
  Load(state_, 14, nonce.subspan(16, 8));
}

ChaChaPoly::~ChaChaPoly() { sodium_memzero(state_.data(), sizeof(state_)); }

std::array<uint8_t, 64> ChaChaPoly::Block(uint32_t counter) const {
  State input = state_;
  input[12] = counter;
  const State mixed = Permute(input, rounds_);
  std::array<uint8_t, 64> block;
  for (size_t i = 0; i < 16; ++i) {
    StoreLittleEndian<uint32_t>({&block[4 * i], 4}, mixed[i] + input[i]);
  }
  return block;
}

void ChaChaPoly::Apply(MutableBytes out, ByteView in) const {
  uint8_t* to = out.first(in.size()).data();
  for (uint32_t counter = 1; !in.empty(); ++counter) {
    std::array<uint8_t, 64> block = Block(counter);
    const size_t count = std::min(in.size(), block.size());
    // The input is read into the block before anything is written, which lets `out` be `in`.
    std::transform(in.data(), in.data() + count, block.data(), block.data(), std::bit_xor<>());
    to = std::copy_n(block.data(), count, to);
    in = in.subspan(count);
  }
}

std::array<uint8_t, 16> ChaChaPoly::Tag(ByteView aad, ByteView ciphertext) const {
  return Poly1305Tag(Block(0), aad, ciphertext);
}

std::array<uint8_t, 16> Poly1305Tag(ByteView key, ByteView aad, ByteView ciphertext) {
  crypto_onetimeauth_poly1305_state mac;
  crypto_onetimeauth_poly1305_init(&mac, key.data());
  std::array<uint8_t, 16> block{};
  for (const ByteView part : {aad, ciphertext}) {
    crypto_onetimeauth_poly1305_update(&mac, part.data(), part.size());
    // Zeros fill each part up to 16 bytes: 20 bytes take 12 more, 32 take none. `block` must still
    // be all zero here, so the lengths go into it only after the loop.
    crypto_onetimeauth_poly1305_update(&mac, block.data(), (16 - part.size() % 16) % 16);
  }
  StoreLittleEndian<uint64_t>(block, aad.size());
  StoreLittleEndian<uint64_t>(MutableBytes(block).subspan(8), ciphertext.size());
  crypto_onetimeauth_poly1305_update(&mac, block.data(), block.size());
  crypto_onetimeauth_poly1305_final(&mac, block.data());
  return block;
}

}  // namespace kestrune::crypto
