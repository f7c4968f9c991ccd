// A systematic Reed-Solomon erasure code over GF(2^8): the data shards go out as they are, and any
// `data` of the `data + parity` shards rebuild the others. The field and the encoding matrix are
// fixed by the wire format, so they must not change.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::kcp {

class ReedSolomon {
 public:
  // At least one of each, and no more than 256 shards in all.
  static Result<ReedSolomon> New(size_t data, size_t parity);

  size_t data_shards() const { return data_; }
  size_t parity_shards() const { return parity_; }

  // The data shards are of one size, as are the parity shards that it fills.
  void Encode(std::span<const ByteView> data, std::span<const MutableBytes> parity) const;

  // `shards` has data + parity entries, of one size where present. Rebuilds the missing data
  // shards into `rebuilt` (one per shard, sized alike); false with fewer than `data` present.
  bool ReconstructData(std::span<const ByteView> shards, const std::vector<bool>& present,
                       std::span<const MutableBytes> rebuilt) const;

 private:
  ReedSolomon(size_t data, size_t parity) : data_(data), parity_(parity) {}

  size_t data_;
  size_t parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) rows of `data` columns
};

}  // namespace kestrune::kcp
