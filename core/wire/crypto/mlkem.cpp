/*
 * Makes ML-KEM keys from seeds, encapsulates secrets to them and recovers those secrets. The work
 * is done on polynomials of 256 coefficients modulo q, which are multiplied in the domain of the
 * number-theoretic transform and packed into bytes at the edges. The matrix and both vectors of a
 * key stay in the transformed domain; ciphertexts do not. Decapsulation encrypts again what it has
 * decrypted and compares, so encryption must depend on nothing but its arguments.
 */
#include "core/wire/crypto/mlkem.h"

#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/shake.h"

namespace kestrune::crypto {
namespace {

constexpr uint32_t kQ = 3329;
constexpr size_t kN = 256;
constexpr uint8_t kRank = 3;
constexpr int kExactBits = 12, kUBits = 10, kVBits = 4;

// Gives 384, 320 and 128 bytes for the widths above: a key takes 3 * 384 + 32 = 1184 bytes and a
// ciphertext 3 * 320 + 128 = 1088.
constexpr size_t EncodedSize(int bits) { return kN / 8 * bits; }

// Exact below 2^31. A multiplication, since the time that a division takes may tell its operands.
constexpr uint32_t DivideByQ(uint32_t value) {
  // Rounded up, or multiples of q would come out one too low: 3329 must give 1, not 0. It is below
  // 2^33, so the product fits in 64 bits.
  constexpr uint64_t kReciprocal = ((uint64_t{1} << 44) + kQ - 1) / kQ;
  return static_cast<uint32_t>(value * kReciprocal >> 44);
}
constexpr uint16_t Reduce(uint32_t value) {
  return static_cast<uint16_t>(value - DivideByQ(value) * kQ);
}

// 17^BitRev7(i)
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> zetas{};
  uint32_t power = 1;
  for (size_t exponent = 0; exponent < zetas.size(); ++exponent) {
    size_t reversed = 0;
    for (int bit = 0; bit < 7; ++bit) reversed |= (exponent >> bit & 1) << (6 - bit);
    zetas[reversed] = static_cast<uint16_t>(power);
    power = Reduce(power * 17);
  }
  return zetas;
}();

// Its coefficients are below q. Most are secrets, so all are wiped.
struct Poly {
  ~Poly() { Wipe({reinterpret_cast<uint8_t*>(c), sizeof c}); }
  uint16_t c[kN] = {};
};
using Vector = std::array<Poly, kRank>;

Poly Add(Poly a, const Poly& b) {
  for (size_t i = 0; i < kN; ++i) a.c[i] = Reduce(a.c[i] + b.c[i]);
  return a;
}

Poly Subtract(Poly a, const Poly& b) {
  // q is added first because a negative difference would wrap to a number beyond Reduce's range.
  for (size_t i = 0; i < kN; ++i) a.c[i] = Reduce(a.c[i] + kQ - b.c[i]);
  return a;
}

// Seven layers use kZetas[1] to kZetas[127] in turn. The last has length 2, which leaves 128
// polynomials of degree one, the pairs that Dot multiplies.
Poly Ntt(Poly f) {
  size_t next = 1;
  for (size_t length = 128; length >= 2; length /= 2) {
    for (size_t start = 0; start < kN; start += 2 * length) {
      const uint32_t zeta = kZetas[next++];
      for (size_t j = start; j < start + length; ++j) {
        const uint32_t product = zeta * f.c[j + length];
        // q * q is a multiple of q that no product reaches, so the difference stays positive. This
        // line needs the old f.c[j] and so comes before the next.
        f.c[j + length] = Reduce(f.c[j] + kQ * kQ - product);
        f.c[j] = Reduce(f.c[j] + product);
      }
    }
  }
  return f;
}

Poly InverseNtt(Poly f) {
  size_t next = 127;
  for (size_t length = 2; length <= 128; length *= 2) {
    for (size_t start = 0; start < kN; start += 2 * length) {
      const uint32_t zeta = kZetas[next--];
      for (size_t j = start; j < start + length; ++j) {
        const uint32_t low = f.c[j];
        f.c[j] = Reduce(low + f.c[j + length]);
        // Read backwards, the table gives the negated inverse of the zeta that Ntt used at this
        // place, hence high minus low and not the reverse.
        f.c[j + length] = Reduce(zeta * (f.c[j + length] + kQ - low));
      }
    }
  }
  // Each of the seven layers leaves the values doubled, and 128 * 3303 = 127 * q + 1.
  constexpr uint32_t kInverseOf128 = 3303;
  for (uint16_t& coefficient : f.c) coefficient = Reduce(coefficient * kInverseOf128);
  return f;
}

// The inner product, of vectors in the transformed domain.
Poly Dot(const Vector& a, const Vector& b) {
  Poly sum;
  for (size_t pair = 0; pair < kN / 2; ++pair) {
    const uint32_t zeta = kZetas[64 + pair / 2];
    // Pair 0 is multiplied modulo X^2 - 17 and pair 1 modulo X^2 + 17; each later two share a zeta
    // in the same way.
    const uint32_t gamma = pair % 2 == 0 ? zeta : kQ - zeta;
    uint32_t even = 0, odd = 0;
    for (size_t k = 0; k < kRank; ++k) {
      const uint32_t a0 = a[k].c[2 * pair], a1 = a[k].c[2 * pair + 1];
      const uint32_t b0 = b[k].c[2 * pair], b1 = b[k].c[2 * pair + 1];
      // a1 * b1 is reduced first, since a third factor would overflow 32 bits. The sums stay below
      // 6 * q * q, under 2^26, so one reduction after the loop is enough.
      even += a0 * b0 + Reduce(a1 * b1) * gamma;
      odd += a0 * b1 + a1 * b0;
    }
    sum.c[2 * pair] = Reduce(even);
    sum.c[2 * pair + 1] = Reduce(odd);
  }
  return sum;
}

Poly Compress(Poly f, int bits) {
  // Rounds to the nearest step, and the mask wraps the top step to 0. With one bit, 833 to 2496
  // give 1 and the rest give 0.
  for (uint16_t& x : f.c) x = DivideByQ((uint32_t{x} << bits) + kQ / 2) & ((1u << bits) - 1);
  return f;
}

Poly Decompress(Poly f, int bits) {
  for (uint16_t& x : f.c) x = static_cast<uint16_t>((x * kQ + (1u << (bits - 1))) >> bits);
  return f;
}

// Packs from the low bit up: 0x123 and 0x456 at 12 bits become the bytes 23 61 45. A coefficient
// must be below 2^bits, or it would spill into the next. 256 coefficients fill whole bytes, so
// none stay pending.
template <typename Output>
void Encode(Output& out, const Poly& f, int bits) {
  uint32_t pending = 0;
  int count = 0;
  for (const uint32_t coefficient : f.c) {
    pending |= coefficient << count;
    for (count += bits; count >= 8; count -= 8, pending >>= 8) out.push_back(uint8_t(pending));
  }
}

// Reads 32 * bits bytes and ignores what follows, so callers may pass a longer view. Values of 12
// bits can reach 4095 and are not reduced here.
Poly Decode(ByteView bytes, int bits) {
  Poly f;
  uint32_t pending = 0;
  int count = 0;
  size_t next = 0;
  for (uint16_t& coefficient : f.c) {
    for (; count < bits; count += 8) pending |= uint32_t{bytes[next++]} << count;
    coefficient = pending & ((1u << bits) - 1);
    pending >>= bits;
    count -= bits;
  }
  return f;
}

Vector DecodeVector(ByteView bytes, int bits) {
  Vector vector;
  for (size_t i = 0; i < kRank; ++i) vector[i] = Decode(bytes.subspan(i * EncodedSize(bits)), bits);
  return vector;
}

// An entry of the public matrix, so rejection may branch.
Poly SampleUniform(ByteView rho, uint8_t row, uint8_t column) {
  Shake stream = Shake::Shake128({rho, std::array{column, row}});
  Poly f;
  for (size_t count = 0; count < kN;) {
    uint8_t b[3];
    stream.Read(b);
    for (const uint32_t candidate : {b[0] | (b[1] & 0xf) << 8, b[1] >> 4 | b[2] << 4}) {
      if (candidate < kQ && count < kN) f.c[count++] = static_cast<uint16_t>(candidate);
    }
  }
  return f;
}

// The centred binomial distribution with η = 2.
Poly SampleNoise(ByteView seed, uint8_t nonce) {
  Secret bits(kN / 2);
  Shake::Shake256({seed, std::array{nonce}}).Read(bits);
  Poly f;
  for (size_t i = 0; i < kN; ++i) {
    const uint32_t b = bits[i / 2] >> (i % 2 * 4);
    // Two bits count up and two count down, from q so as not to go below zero: the nibble 1100
    // gives q - 2 = 3327.
    f.c[i] = Reduce(kQ + (b & 1) + (b >> 1 & 1) - (b >> 2 & 1) - (b >> 3 & 1));
  }
  return f;
}

Vector SampleTransformedNoise(ByteView seed, uint8_t first_nonce) {
  Vector vector;
  for (uint8_t i = 0; i < kRank; ++i) vector[i] = Ntt(SampleNoise(seed, first_nonce + i));
  return vector;
}

Bytes Encrypt(ByteView key, ByteView message, ByteView coins) {
  const ByteView rho = key.last(32);
  // Nonces 0 to 2 go to y, 3 to 5 to the noise in u, and 6 to the noise in v. No two may be the
  // same, or the noise would repeat.
  const Vector y = SampleTransformedNoise(coins, 0);
  Bytes ciphertext;
  ciphertext.reserve(kMlKemCiphertextSize);
  for (uint8_t i = 0; i < kRank; ++i) {
    Vector column;
    // Row and column are swapped against FromSeed, because encryption takes the transposed matrix.
    for (uint8_t j = 0; j < kRank; ++j) column[j] = SampleUniform(rho, j, i);
    const Poly u = Add(InverseNtt(Dot(column, y)), SampleNoise(coins, kRank + i));
    Encode(ciphertext, Compress(u, kUBits), kUBits);
  }
  const Poly mask =
      Add(InverseNtt(Dot(DecodeVector(key, kExactBits), y)), SampleNoise(coins, 2 * kRank));
  // A message bit of 1 becomes 1665, about half of q, which Decrypt can round back to 1 despite
  // the noise.
  Encode(ciphertext, Compress(Add(mask, Decompress(Decode(message, 1), 1)), kVBits), kVBits);
  return ciphertext;
}

Secret Decrypt(ByteView secret_vector, ByteView ciphertext) {
  Vector u = DecodeVector(ciphertext, kUBits);
  for (Poly& entry : u) entry = Ntt(Decompress(entry, kUBits));
  const Poly v = Decompress(Decode(ciphertext.last(EncodedSize(kVBits)), kVBits), kVBits);
  // The secret vector is stored transformed, so only u had to go through Ntt.
  const Poly w = Subtract(v, InverseNtt(Dot(DecodeVector(secret_vector, kExactBits), u)));
  Secret message;
  Encode(message, Compress(w, 1), 1);
  return message;
}

Encapsulation Encapsulate(ByteView key, ByteView message) {
  const Secret derived =
      TakeSecret(Digest(Hash::kSha3_512, {message, Digest(Hash::kSha3_256, {key})}));
  return {Encrypt(key, message, ByteView(derived).last(32)), ToSecret(ByteView(derived).first(32))};
}

}  // namespace

MlKemKey MlKemKey::Generate() { return FromSeed(RandomSecret(kMlKemSeedSize)).value(); }

Result<MlKemKey> MlKemKey::FromSeed(ByteView seed) {
  if (seed.size() != kMlKemSeedSize) return Fail("mlkem: invalid seed length");
  const Secret seeds = TakeSecret(Digest(Hash::kSha3_512, {seed.first(32), std::array{kRank}}));
  const ByteView rho = ByteView(seeds).first(32), sigma = ByteView(seeds).last(32);
  const Vector s = SampleTransformedNoise(sigma, 0);
  const Vector e = SampleTransformedNoise(sigma, kRank);

  MlKemKey key;
  for (uint8_t i = 0; i < kRank; ++i) {
    Vector row;
    for (uint8_t j = 0; j < kRank; ++j) row[j] = SampleUniform(rho, i, j);
    Encode(key.encapsulation_key_, Add(Dot(row, s), e[i]), kExactBits);
    Encode(key.secret_vector_, s[i], kExactBits);
  }
  // Must come last: Encrypt reads the matrix seed from the key's last 32 bytes.
  Append(key.encapsulation_key_, rho);
  key.rejection_seed_ = ToSecret(seed.last(32));
  return key;
}

Result<Secret> MlKemKey::Decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != kMlKemCiphertextSize) return Fail("mlkem: invalid ciphertext length");
  Encapsulation again = Encapsulate(encapsulation_key_, Decrypt(secret_vector_, ciphertext));
  // Derived for a genuine ciphertext too, so that the time taken does not tell the two cases
  // apart.
  Secret secret(32);
  Shake::Shake256({rejection_seed_, ciphertext}).Read(secret);

  // Volatile, so that the compiler cannot see a condition here and turn it into a branch.
  const volatile uint8_t genuine = -uint8_t{ConstantTimeEqual(again.ciphertext, ciphertext)};
  // With genuine at 0xff the XOR puts again.secret in place; with 0 the rejection secret stays.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] ^= genuine & (secret[i] ^ again.secret[i]);
  Wipe(again.ciphertext);
  return secret;
}

Result<Encapsulation> MlKemEncapsulate(ByteView encapsulation_key) {
  return MlKemEncapsulate(encapsulation_key, RandomSecret(32));
}

Result<Encapsulation> MlKemEncapsulate(ByteView encapsulation_key, ByteView random) {
  if (encapsulation_key.size() != kMlKemEncapsulationKeySize) {
    return Fail("mlkem: invalid encapsulation key length");
  }
  // Twelve bits can hold values from q to 4095, which Decode lets through. The key is public, so
  // this check may branch.
  for (const Poly& entry : DecodeVector(encapsulation_key, kExactBits)) {
    if (*std::max_element(entry.c, entry.c + kN) >= kQ)
      return Fail("mlkem: invalid polynomial encoding");
  }
  return Encapsulate(encapsulation_key, random.first<32>());
}

}  // namespace kestrune::crypto
