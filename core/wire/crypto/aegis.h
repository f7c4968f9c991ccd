// AEGIS-128L and AEGIS-256 with 128-bit tags, over a block type and its AES round. The state
// update uses nothing but whole-block logic and the AES round, so it runs in constant time where
// the round does.
#pragma once

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/block_reader.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto::aegis {

inline constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// `Ops` has a Block type and Load, Store, Xor, And and Round (one AES encryption round, with the
// second block as its round key). `Wide` is AEGIS-128L, which has eight blocks and absorbs two at
// a time; AEGIS-256 has six and absorbs one.
template <typename Ops, bool kWide>
class Aegis final : public AeadCore {
  using Block = typename Ops::Block;
  static constexpr size_t kBlocks = kWide ? 8 : 6;
  static constexpr size_t kRate = kWide ? 32 : 16;
  static constexpr size_t kKeySize = kWide ? 16 : 32;
  using State = std::array<Block, kBlocks>;

 public:
  explicit Aegis(ByteView key) { CopyBytes(key_, key); }
  ~Aegis() override { Wipe(key_); }

  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    State s = Start(nonce, aad);
    BlockReader reader(plain);
    uint8_t* to = out.data();
    ByteView run = reader.Next(kRate);
    for (; run.size() >= kRate; run = reader.Next(kRate)) {
      for (; !run.empty(); run = run.subspan(kRate), to += kRate) EncryptChunk(s, run.data(), to);
    }
    if (!run.empty()) {
      std::array<uint8_t, kRate> last{};
      CopyBytes(last, run);
      EncryptChunk(s, last.data(), last.data());
      std::copy_n(last.begin(), run.size(), to);
    }
    Finish(s, aad.size(), out.size(), tag);
  }

  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    State s = Start(nonce, aad);
    const size_t whole = sealed.size() / kRate * kRate;
    for (size_t at = 0; at < whole; at += kRate) DecryptChunk(s, &sealed[at], &out[at]);
    if (whole < sealed.size()) {
      std::array<uint8_t, kRate> last{};
      CopyBytes(last, sealed.subspan(whole));
      DecryptLast(s, last, sealed.size() - whole);
      CopyBytes(out.subspan(whole), ByteView(last).first(sealed.size() - whole));
      Wipe(last);
    }
    std::array<uint8_t, 16> expected;
    Finish(s, aad.size(), sealed.size(), expected);
    return ConstantTimeEqual(expected, tag);
  }

 private:
  static void Update(State& s, Block m0, Block m1) {
    const Block last = s[kBlocks - 1];
    for (size_t i = kBlocks - 1; i > 0; --i) s[i] = Ops::Round(s[i - 1], s[i]);
    s[0] = Ops::Round(last, Ops::Xor(s[0], m0));
    if constexpr (kWide) s[4] = Ops::Xor(s[4], m1);
  }

  Block Keystream(const State& s, size_t half) const {
    if constexpr (kWide) {
      return half == 0 ? Ops::Xor(Ops::Xor(s[6], s[1]), Ops::And(s[2], s[3]))
                       : Ops::Xor(Ops::Xor(s[2], s[5]), Ops::And(s[6], s[7]));
    } else {
      return Ops::Xor(Ops::Xor(Ops::Xor(s[1], s[4]), s[5]), Ops::And(s[2], s[3]));
    }
  }

  void Absorb(State& s, const uint8_t* chunk) const {
    if constexpr (kWide) {
      Update(s, Ops::Load(chunk), Ops::Load(chunk + 16));
    } else {
      Update(s, Ops::Load(chunk), Block{});
    }
  }

  // Reads the whole chunk before it writes, so `in` may be `to`.
  void EncryptChunk(State& s, const uint8_t* in, uint8_t* to) const {
    const Block m0 = Ops::Load(in);
    const Block m1 = kWide ? Ops::Load(in + 16) : Block{};
    Ops::Store(to, Ops::Xor(m0, Keystream(s, 0)));
    if constexpr (kWide) Ops::Store(to + 16, Ops::Xor(m1, Keystream(s, 1)));
    Update(s, m0, m1);
  }

  // Absorbs the plaintext as it was computed, not as it was stored.
  void DecryptChunk(State& s, const uint8_t* in, uint8_t* to) const {
    const Block m0 = Ops::Xor(Ops::Load(in), Keystream(s, 0));
    const Block m1 = kWide ? Ops::Xor(Ops::Load(in + 16), Keystream(s, 1)) : Block{};
    Ops::Store(to, m0);
    if constexpr (kWide) Ops::Store(to + 16, m1);
    Update(s, m0, m1);
  }

  // The short last chunk, in a block of the core's own padded with zeros; its plaintext is cut to
  // `size` before it is absorbed.
  void DecryptLast(State& s, std::array<uint8_t, kRate>& last, size_t size) const {
    uint8_t* chunk = last.data();
    Ops::Store(chunk, Ops::Xor(Ops::Load(chunk), Keystream(s, 0)));
    if constexpr (kWide) Ops::Store(chunk + 16, Ops::Xor(Ops::Load(chunk + 16), Keystream(s, 1)));
    std::fill(last.begin() + size, last.end(), 0);
    Absorb(s, chunk);
  }

  State Start(ByteView nonce, ByteView aad) const {
    const Block c0 = Ops::Load(kC0), c1 = Ops::Load(kC1);
    State s;
    if constexpr (kWide) {
      const Block k = Ops::Load(key_.data()), n = Ops::Load(nonce.data());
      const Block kn = Ops::Xor(k, n);
      s = {kn, c1, c0, c1, kn, Ops::Xor(k, c0), Ops::Xor(k, c1), Ops::Xor(k, c0)};
      for (int i = 0; i < 10; ++i) Update(s, n, k);
    } else {
      const Block k0 = Ops::Load(key_.data()), k1 = Ops::Load(key_.data() + 16);
      const Block n0 = Ops::Load(nonce.data()), n1 = Ops::Load(nonce.data() + 16);
      const Block kn0 = Ops::Xor(k0, n0), kn1 = Ops::Xor(k1, n1);
      s = {kn0, kn1, c1, c0, Ops::Xor(k0, c0), Ops::Xor(k1, c1)};
      for (int i = 0; i < 4; ++i) {
        for (const Block m : {k0, k1, kn0, kn1}) Update(s, m, Block{});
      }
    }
    for (; aad.size() >= kRate; aad = aad.subspan(kRate)) Absorb(s, aad.data());
    if (!aad.empty()) {
      std::array<uint8_t, kRate> last{};
      CopyBytes(last, aad);
      Absorb(s, last.data());
    }
    return s;
  }

  void Finish(State& s, size_t aad_size, size_t size, MutableBytes tag) const {
    std::array<uint8_t, 16> lengths;
    StoreLittleEndian<uint64_t>(MutableBytes(lengths).first(8), uint64_t{aad_size} * 8);
    StoreLittleEndian<uint64_t>(MutableBytes(lengths).last(8), uint64_t{size} * 8);
    const Block t = Ops::Xor(s[kWide ? 2 : 3], Ops::Load(lengths.data()));
    for (int i = 0; i < 7; ++i) Update(s, t, t);
    Block sum = s[0];
    for (size_t i = 1; i < 7 && i < kBlocks; ++i) sum = Ops::Xor(sum, s[i]);
    Ops::Store(tag.data(), sum);
  }

  std::array<uint8_t, kKeySize> key_;
};

}  // namespace kestrune::crypto::aegis
