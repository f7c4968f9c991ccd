// Segments as a peer lays them out, spread thin when it runs a low-entropy traffic pattern: our own
// ends receive those but never send them.
#pragma once

#include <optional>
#include <vector>

#include "core/Corvane/transport/mieru/keys.h"
#include "core/Corvane/transport/mieru/segment.h"

namespace kestrune::test {

// How a low-entropy segment spreads its body: which mode, half-mask and rotation, and the value of
// the bits that carry none of it.
struct Spread {
  uint8_t mode = 1;
  uint32_t half_mask = 0x0f0f0f0f;
  uint8_t rotation = 0;
  bool padding_bit = false;
};

// The chunks of `body`: each takes the next bytes as a big-endian number and lays its bits, lowest
// first, into the set bits of the chunk's mask.
Bytes SpreadBody(ByteView body, const Spread& spread);

// Seals the segments of one direction. Padding is zeros of the lengths that the metadata gives.
class PeerSegments {
 public:
  // Over a stream: the first segment leads with `nonce`, and each sealing takes the next one.
  PeerSegments(const mieru::Key& key, const mieru::Nonce& nonce);
  // In datagrams: each has a fresh nonce of its own that carries the user's hint.
  PeerSegments(const mieru::Key& key, std::string user);

  // Fills in the metadata's type, when a spread is given, and its lengths.
  Bytes Next(mieru::Metadata metadata, ByteView payload = {},
             const std::optional<Spread>& spread = std::nullopt);

 private:
  mieru::Key key_;
  std::optional<mieru::Nonce> stream_nonce_;
  bool nonce_sent_ = false;
  std::string user_;
};

// `plain` as a peer under a low-entropy traffic pattern sends it at the start of session `id`: two
// data segments of `type`, numbered 1 and 2, spread in different ways, the second with a short last
// chunk.
std::vector<Bytes> LowEntropyData(PeerSegments& peer, mieru::SegmentType type, uint32_t id,
                                  ByteView plain);

}  // namespace kestrune::test
