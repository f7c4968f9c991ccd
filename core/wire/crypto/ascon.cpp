// Ascon-128 and Ascon-128a, version 1.2. The permutation is built of logic operations on 64-bit
// words alone, so it runs in constant time.
#include <bit>

#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/block_reader.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {
namespace {

// Holds one key for both directions. Each call builds a fresh state in Start, runs the message
// through Crypt and closes with Finish; that order is fixed, since each step continues from the
// words the last one left.
class Ascon final : public AeadCore {
 public:
  // The wide rate is Ascon-128a: 16-byte blocks with 8 rounds between them, against 8 bytes and 6
  // rounds. The IV spells out the same parameters, so the three must change together: 0x80 key
  // bits, 0x80 or 0x40 rate bits, 0x0c outer rounds, 0x08 or 0x06 inner ones. The key needs at
  // least 16 bytes.
  Ascon(bool wide_rate, ByteView key)
      : rate_(wide_rate ? 16 : 8),
        rounds_(wide_rate ? 8 : 6),
        iv_(wide_rate ? 0x80800c0800000000 : 0x80400c0600000000),
        key_{LoadBigEndian<uint64_t>(key.first(8)), LoadBigEndian<uint64_t>(key.subspan(8, 8))} {}
  ~Ascon() override { Wipe({reinterpret_cast<uint8_t*>(key_.data()), sizeof key_}); }

  void Encrypt(ByteView nonce, ByteView aad, std::span<const ByteView> plain, MutableBytes out,
               MutableBytes tag) override {
    State s = Start(nonce, aad);
    BlockReader reader(plain);
    Crypt(s, reader, out, true);
    Finish(s, tag);
  }

  // The plaintext is already in `out` when the tags are compared, so after false the caller must
  // discard it.
  bool Decrypt(ByteView nonce, ByteView aad, ByteView sealed, ByteView tag,
               MutableBytes out) override {
    State s = Start(nonce, aad);
    const ByteView pieces[] = {sealed};
    BlockReader reader(pieces);
    Crypt(s, reader, out, false);
    std::array<uint8_t, 16> expected;
    Finish(s, expected);
    return ConstantTimeEqual(expected, tag);
  }

 private:
  using State = std::array<uint64_t, 5>;

  static void Permute(State& s, int rounds) {
    // Fewer rounds means the last ones of the twelve: 6 rounds run numbers 6 to 11.
    for (int round = 12 - rounds; round < 12; ++round) {
      auto& [x0, x1, x2, x3, x4] = s;
      // The high digit falls as the low one rises: round 0 gives 0xf0, round 1 gives 0xe1, round
      // 11 gives 0x4b.
      x2 ^= 0xf0 - round * 0x10 + round;
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // All five terms are taken before a word changes, because each needs its neighbours' old
      // values.
      const uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= std::rotr(x0, 19) ^ std::rotr(x0, 28);
      x1 ^= std::rotr(x1, 61) ^ std::rotr(x1, 39);
      x2 ^= std::rotr(x2, 1) ^ std::rotr(x2, 6);
      x3 ^= std::rotr(x3, 10) ^ std::rotr(x3, 17);
      x4 ^= std::rotr(x4, 7) ^ std::rotr(x4, 41);
    }
  }

  // Byte i of the rate, counted from the most significant byte of the first word.
  static uint64_t& Word(State& s, size_t i) { return s[i / 8]; }
  static int Shift(size_t i) { return 56 - 8 * static_cast<int>(i % 8); }

  // Takes less than a full rate, so that the padding byte still lands inside it: after 3 bytes,
  // 0x80 is shifted by 32.
  void Absorb(State& s, ByteView block) const {
    for (size_t i = 0; i < block.size(); ++i) Word(s, i) ^= uint64_t{block[i]} << Shift(i);
    Word(s, block.size()) ^= uint64_t{0x80} << Shift(block.size());
  }

  State Start(ByteView nonce, ByteView aad) const {
    State s = {iv_, key_[0], key_[1], LoadBigEndian<uint64_t>(nonce.first(8)),
               LoadBigEndian<uint64_t>(nonce.subspan(8, 8))};
    Permute(s, 12);
    s[3] ^= key_[0];
    s[4] ^= key_[1];
    // Empty data skips even the padding, while data that fills its blocks exactly still gets a
    // block of padding alone.
    if (!aad.empty()) {
      for (; aad.size() >= rate_; aad = aad.subspan(rate_)) {
        for (size_t w = 0; w < rate_ / 8; ++w)
          s[w] ^= LoadBigEndian<uint64_t>(aad.subspan(8 * w, 8));
        Permute(s, rounds_);
      }
      Absorb(s, aad);
      Permute(s, rounds_);
    }
    // Flipped with or without associated data, to mark where the message begins.
    s[4] ^= 1;
    return s;
  }

  // The rate takes each block's ciphertext from what was read or computed here, never back from
  // `out`, and each word is read before its place in `out` is written.
  void Crypt(State& s, BlockReader& reader, MutableBytes out, bool encrypt) const {
    uint8_t* to = out.data();
    ByteView run = reader.Next(rate_);
    // A run of at least one block must be a whole number of blocks, as the inner loop steps by the
    // rate until it is empty. A shorter run is the tail.
    for (; run.size() >= rate_; run = reader.Next(rate_)) {
      for (; !run.empty(); run = run.subspan(rate_), to += rate_) {
        for (size_t w = 0; w < rate_ / 8; ++w) {
          const uint64_t in = LoadBigEndian<uint64_t>(run.subspan(8 * w, 8));
          StoreBigEndian<uint64_t>({to + 8 * w, 8}, s[w] ^ in);
          s[w] = encrypt ? s[w] ^ in : in;
        }
        Permute(s, rounds_);
      }
    }
    for (size_t i = 0; i < run.size(); ++i) {
      const uint8_t in = run[i];
      const uint8_t result = static_cast<uint8_t>(Word(s, i) >> Shift(i)) ^ in;
      to[i] = result;
      // Decrypting, the state byte k becomes k ^ (k ^ c) = c, the ciphertext byte again.
      Word(s, i) ^= uint64_t{encrypt ? in : result} << Shift(i);
    }
    Word(s, run.size()) ^= uint64_t{0x80} << Shift(run.size());
  }

  void Finish(State& s, MutableBytes tag) const {
    const size_t at = rate_ / 8;
    // The key enters just past the rate: words 1 and 2 at 8 bytes, words 2 and 3 at 16.
    s[at] ^= key_[0];
    s[at + 1] ^= key_[1];
    Permute(s, 12);
    StoreBigEndian<uint64_t>(tag.first(8), s[3] ^ key_[0]);
    StoreBigEndian<uint64_t>(tag.subspan(8, 8), s[4] ^ key_[1]);
    Wipe({reinterpret_cast<uint8_t*>(s.data()), sizeof s});
  }

  const size_t rate_;
  const int rounds_;
  const uint64_t iv_;
  std::array<uint64_t, 2> key_;
};

}  // namespace

AeadCorePtr NewAscon(bool wide_rate, ByteView key) {
  return std::make_unique<Ascon>(wide_rate, key);
}

}  // namespace kestrune::crypto
