// AES-GCM whose counter mode runs on the processor's AES instructions, eight blocks at a time, and
// whose GHASH is libcrypto's; or, where the processor has them, all of it on those instructions at
// 256 bits (aes_gcm_wide.cpp), from the key schedule made here. This file alone is built for the
// AES instructions; it is entered only where the processor has them.
//
// libcrypto's own AES-GCM looks up the IV's length and the tag through its parameter lists on
// every message, which for a QUIC packet costs about as much as the packet's encryption.
#include <openssl/modes.h>
#include <smmintrin.h>
#include <wmmintrin.h>

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/aes_gcm_wide.h"
#include "core/wire/crypto/aes_rounds.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {
namespace {

struct Schedule {
  __m128i keys[15];
  int rounds;
};

__m128i Load(const uint8_t* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
void Store(uint8_t* to, __m128i block) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block); }

struct OneBlock {
  using V = __m128i;
  static V Round(V blocks, V key) { return _mm_aesenc_si128(blocks, key); }
  static V LastRound(V blocks, V key) { return _mm_aesenclast_si128(blocks, key); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Load(const uint8_t* from) { return crypto::Load(from); }
  static void Store(uint8_t* to, V blocks) { crypto::Store(to, blocks); }
};

// One step of the key schedule: the previous round key, and the assist's word spread over all four.
__m128i Expand(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

template <int kRcon>
__m128i Next128(__m128i key) {
  return Expand(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, kRcon), 0xff));
}

void Expand128(Schedule& s, const uint8_t* key) {
  s.rounds = 10;
  __m128i* k = s.keys;
  k[0] = Load(key);
  k[1] = Next128<0x01>(k[0]);
  k[2] = Next128<0x02>(k[1]);
  k[3] = Next128<0x04>(k[2]);
  k[4] = Next128<0x08>(k[3]);
  k[5] = Next128<0x10>(k[4]);
  k[6] = Next128<0x20>(k[5]);
  k[7] = Next128<0x40>(k[6]);
  k[8] = Next128<0x80>(k[7]);
  k[9] = Next128<0x1b>(k[8]);
  k[10] = Next128<0x36>(k[9]);
}

// The even round keys of AES-256 take the word after the rotation and the round constant, the odd
// ones the word that is only substituted.
template <int kRcon>
void Next256(__m128i* k, int i) {
  k[i] = Expand(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], kRcon), 0xff));
  if (i + 1 < 15) {
    k[i + 1] = Expand(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i], 0), 0xaa));
  }
}

void Expand256(Schedule& s, const uint8_t* key) {
  s.rounds = 14;
  __m128i* k = s.keys;
  k[0] = Load(key);
  k[1] = Load(key + 16);
  Next256<0x01>(k, 2);
  Next256<0x02>(k, 4);
  Next256<0x04>(k, 6);
  Next256<0x08>(k, 8);
  Next256<0x10>(k, 10);
  Next256<0x20>(k, 12);
  Next256<0x40>(k, 14);
}

__m128i EncryptBlock(const Schedule& s, __m128i block) {
  block = _mm_xor_si128(block, s.keys[0]);
  for (int r = 1; r < s.rounds; ++r) block = _mm_aesenc_si128(block, s.keys[r]);
  return _mm_aesenclast_si128(block, s.keys[s.rounds]);
}

void Block(const unsigned char in[16], unsigned char out[16], const void* key) {
  Store(out, EncryptBlock(*static_cast<const Schedule*>(key), Load(in)));
}

// Counter mode over `blocks` blocks from the counter block `ivec`, whose last four bytes are a
// big-endian count that wraps by itself, as GCM's does. `ivec` is left as it was. The rounds are
// fixed so that the eight blocks under way stay in registers.
template <int kRounds>
void Ctr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
           const unsigned char ivec[16]) {
  const __m128i* keys = static_cast<const Schedule*>(key)->keys;
  // Turns the count's bytes around, to add to it and back.
  const __m128i swap = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12);
  __m128i counter = _mm_shuffle_epi8(Load(ivec), swap);
  constexpr int kWide = 8;
  for (; blocks >= kWide; blocks -= kWide, in += kWide * 16, out += kWide * 16) {
    __m128i b[kWide];
#pragma GCC unroll 8
    for (int i = 0; i < kWide; ++i) {
      b[i] = _mm_xor_si128(
          _mm_shuffle_epi8(_mm_add_epi32(counter, _mm_setr_epi32(0, 0, 0, i)), swap), keys[0]);
    }
    counter = _mm_add_epi32(counter, _mm_setr_epi32(0, 0, 0, kWide));
    RoundsOverText<OneBlock, kRounds>(b, keys, in, out);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i block = _mm_xor_si128(_mm_shuffle_epi8(counter, swap), keys[0]);
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; ++r) block = _mm_aesenc_si128(block, keys[r]);
    block = _mm_aesenclast_si128(block, keys[kRounds]);
    counter = _mm_add_epi32(counter, _mm_setr_epi32(0, 0, 0, 1));
    Store(out, _mm_xor_si128(block, Load(in)));
  }
}

// The key of 16 or 32 bytes.
void ExpandKey(Schedule& s, ByteView key) {
  if (key.size() == 16) {
    Expand128(s, key.data());
  } else {
    Expand256(s, key.data());
  }
}

void WipeSchedule(Schedule& s) { Wipe({reinterpret_cast<uint8_t*>(&s), sizeof s}); }

class HardwareAes final : public BlockCipher {
 public:
  explicit HardwareAes(ByteView key) { ExpandKey(schedule_, key); }
  ~HardwareAes() override { WipeSchedule(schedule_); }
  HardwareAes(const HardwareAes&) = delete;
  HardwareAes& operator=(const HardwareAes&) = delete;

  void Encrypt(MutableBytes block) override { Block(block.data(), block.data(), &schedule_); }

 private:
  Schedule schedule_;
};

class HardwareAesGcm final : public AeadCore {
 public:
  explicit HardwareAesGcm(ByteView key) : ctr_(key.size() == 16 ? Ctr32<10> : Ctr32<14>) {
    ExpandKey(schedule_, key);
    gcm_ = CRYPTO_gcm128_new(&schedule_, Block);
  }
  ~HardwareAesGcm() override {
    CRYPTO_gcm128_release(gcm_);
    WipeSchedule(schedule_);
  }
  HardwareAesGcm(const HardwareAesGcm&) = delete;
  HardwareAesGcm& operator=(const HardwareAesGcm&) = delete;

  bool ok() const { return gcm_ != nullptr; }

  // Counter mode and GHASH both go on where the last piece left off, so the pieces are encrypted
  // where they lie.
  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    Begin(nonce, aad);
    uint8_t* to = out.data();
    for (const ByteView piece : plain) {
      if (piece.empty()) continue;
      CRYPTO_gcm128_encrypt_ctr32(gcm_, piece.data(), to, piece.size(), ctr_);
      to += piece.size();
    }
    CRYPTO_gcm128_tag(gcm_, tag.data(), tag.size());
  }

  // GHASH takes each block of ciphertext from `sealed` before the block is decrypted.
  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    Begin(nonce, aad);
    CRYPTO_gcm128_decrypt_ctr32(gcm_, sealed.data(), out.data(), sealed.size(), ctr_);
    return CRYPTO_gcm128_finish(gcm_, tag.data(), tag.size()) == 0;
  }

 private:
  void Begin(ByteView nonce, ByteView aad) {
    CRYPTO_gcm128_setiv(gcm_, nonce.data(), nonce.size());
    if (!aad.empty()) CRYPTO_gcm128_aad(gcm_, aad.data(), aad.size());
  }

  Schedule schedule_;
  ctr128_f ctr_;
  GCM128_CONTEXT* gcm_ = nullptr;
};

}  // namespace

std::unique_ptr<BlockCipher> NewHardwareAes(ByteView key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  return std::make_unique<HardwareAes>(key);
}

AeadCorePtr NewHardwareAesGcm(ByteView key, bool wide) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  if (wide) {
    Schedule schedule;
    ExpandKey(schedule, key);
    AeadCorePtr core = NewWideAesGcm(
        {reinterpret_cast<const uint8_t*>(schedule.keys), size_t(schedule.rounds + 1) * 16});
    WipeSchedule(schedule);
    return core;
  }
  auto core = std::make_unique<HardwareAesGcm>(key);
  if (!core->ok()) return nullptr;
  return core;
}

}  // namespace kestrune::crypto
