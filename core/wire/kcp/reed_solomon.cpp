/*
 * Does arithmetic in GF(2^8) by table lookup and derives an encoding matrix whose top square is
 * the identity. New checks the shard counts and builds that matrix once; Encode and
 * ReconstructData then just read it. Encode makes parity from the lower rows, while
 * ReconstructData inverts the rows of the shards at hand to get the lost data back. Both add
 * products into their output, so each output shard is cleared first.
 */
#include "core/wire/kcp/reed_solomon.h"

#include <array>

namespace kestrune::kcp {
namespace {

// x^8 + x^4 + x^3 + x^2 + 1, with 2 as the generator.
constexpr unsigned kPolynomial = 0x11d;

struct Field {
  std::array<uint8_t, 256> log{};
  // Powers of 2 repeat after 255 steps, so the table holds two rounds: the sum of two logs reaches
  // 508 at most and needs no modulo. For 2 * 0x80 the logs are 1 and 7, and exp[8] is 0x1d.
  std::array<uint8_t, 510> exp{};
  std::array<std::array<uint8_t, 256>, 256> mul{};

  Field() {
    unsigned value = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(value);
      log[value] = static_cast<uint8_t>(i);
      value <<= 1;
      if (value & 0x100) value ^= kPolynomial;
    }
    // Zero has no log, so both loops start at 1 and leave its row and column at zero.
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
    }
  }

  uint8_t Multiply(uint8_t a, uint8_t b) const { return mul[a][b]; }
  // Needs a non-zero argument, which Invert's pivot search ensures. For 1 the log is 0, and
  // exp[255] is 1 again.
  uint8_t Inverse(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t Power(uint8_t a, size_t n) const {
    // Must come before the test of a: 0 to the power 0 is 1 here, or row 0 of the Vandermonde
    // matrix would be all zero.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Field& Gf() {
  static const Field field;
  return field;
}

using Matrix = std::vector<uint8_t>;  // row-major

// False when the square matrix is singular.
bool Invert(Matrix& m, size_t n) {
  const Field& gf = Gf();
  Matrix inverse(n * n, 0);
  for (size_t i = 0; i < n; ++i) inverse[i * n + i] = 1;
  for (size_t column = 0; column < n; ++column) {
    size_t pivot = column;
    while (pivot < n && m[pivot * n + column] == 0) ++pivot;
    if (pivot == n) return false;
    // An invertible matrix can still have a zero on its diagonal: with 2 + 1 shards and shard 0
    // lost, the rows are (0, 1) and (3, 2).
    if (pivot != column) {
      for (size_t k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[column * n + k]);
        std::swap(inverse[pivot * n + k], inverse[column * n + k]);
      }
    }
    const uint8_t scale = gf.Inverse(m[column * n + column]);
    for (size_t k = 0; k < n; ++k) {
      m[column * n + k] = gf.Multiply(m[column * n + k], scale);
      inverse[column * n + k] = gf.Multiply(inverse[column * n + k], scale);
    }
    for (size_t row = 0; row < n; ++row) {
      // A copy, since the loop below turns this very cell to zero when k reaches column.
      const uint8_t factor = m[row * n + column];
      if (row == column || factor == 0) continue;
      for (size_t k = 0; k < n; ++k) {
        m[row * n + k] ^= gf.Multiply(factor, m[column * n + k]);
        inverse[row * n + k] ^= gf.Multiply(factor, inverse[column * n + k]);
      }
    }
  }
  m = std::move(inverse);
  return true;
}

// out ^= factor * in
void MultiplyAdd(uint8_t factor, ByteView in, MutableBytes out) {
  if (factor == 0) return;
  const auto& row = Gf().mul[factor];
  for (size_t i = 0; i < in.size(); ++i) out[i] ^= row[in[i]];
}

}  // namespace

Result<ReedSolomon> ReedSolomon::New(size_t data, size_t parity) {
  // The row number serves as a field element, so a 257th row would repeat row 0.
  if (data == 0 || parity == 0 || data + parity > 256) {
    return Fail("reed-solomon: {} data and {} parity shards are out of range", data, parity);
  }
  ReedSolomon code(data, parity);
  const Field& gf = Gf();
  const size_t total = data + parity;
  // A Vandermonde matrix, times the inverse of its top square, which makes the top the identity.
  Matrix vandermonde(total * data);
  for (size_t r = 0; r < total; ++r) {
    for (size_t c = 0; c < data; ++c) vandermonde[r * data + c] = gf.Power(uint8_t(r), c);
  }
  Matrix top(vandermonde.begin(), vandermonde.begin() + data * data);
  if (!Invert(top, data)) return Fail("reed-solomon: singular matrix");
  code.matrix_.assign(total * data, 0);
  for (size_t r = 0; r < total; ++r) {
    for (size_t c = 0; c < data; ++c) {
      uint8_t sum = 0;
      for (size_t k = 0; k < data; ++k) {
        // For 2 + 1 shards the last Vandermonde row (1, 2) becomes (3, 2), so parity is 3 * d0 ^ 2
        // * d1.
        sum ^= gf.Multiply(vandermonde[r * data + k], top[k * data + c]);
      }
      code.matrix_[r * data + c] = sum;
    }
  }
  return code;
}

void ReedSolomon::Encode(std::span<const ByteView> data,
                         std::span<const MutableBytes> parity) const {
  for (size_t p = 0; p < parity_; ++p) {
    std::fill(parity[p].begin(), parity[p].end(), 0);
    for (size_t c = 0; c < data_; ++c)
      MultiplyAdd(matrix_[(data_ + p) * data_ + c], data[c], parity[p]);
  }
}

bool ReedSolomon::ReconstructData(std::span<const ByteView> shards,
                                  const std::vector<bool>& present,
                                  std::span<const MutableBytes> rebuilt) const {
  std::vector<size_t> rows;
  // Data shards come first, so parity rows are taken just to fill the gaps.
  for (size_t i = 0; i < data_ + parity_ && rows.size() < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (rows.size() < data_) return false;
  Matrix decode(data_ * data_);
  for (size_t r = 0; r < data_; ++r) {
    std::copy_n(matrix_.begin() + rows[r] * data_, data_, decode.begin() + r * data_);
  }
  if (!Invert(decode, data_)) return false;
  for (size_t missing = 0; missing < data_; ++missing) {
    if (present[missing]) continue;
    std::fill(rebuilt[missing].begin(), rebuilt[missing].end(), 0);
    for (size_t r = 0; r < data_; ++r) {
      // Row r of decode came from shard rows[r], so after the inversion its column r weighs that
      // same shard.
      MultiplyAdd(decode[missing * data_ + r], shards[rows[r]], rebuilt[missing]);
    }
  }
  return true;
}

}  // namespace kestrune::kcp
