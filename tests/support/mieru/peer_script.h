// What a peer sends, as a few bytes for each segment, so that a fuzzer can vary the fields that
// sessions act on and leave the sealing to PeerSegments. A segment is
//
//   kind 1, session id 1, seq 2, unack 2, window 2, fragment 1, padding 1, payload length 2,
//   payload
//
// The kind's low four bits give the type, 2 + n for n below 10; from 10 on, the segment before is
// sent once more as it went. For the two low-entropy types its high bits say how the body is
// spread: mode - 1 in bits 4 and 5, a rotation of 5 in bit 6, and the padding bit in bit 7. A
// session segment's status is the fragment's low bit. The padding byte holds the prefix's length
// in its low four bits and the suffix's in its high ones. A payload that runs past the script takes
// what is left of it.
#pragma once

#include <span>

#include "tests/support/mieru/peer_segments.h"

namespace kestrune::test {

struct ScriptedSegment {
  mieru::Metadata metadata;
  Bytes payload;
  std::optional<Spread> spread;
  bool again = false;  // the segment before, once more
};

// At most `limit` segments, stamped with the current minute.
std::vector<ScriptedSegment> ReadScript(ByteView script, size_t limit);
Bytes WriteScript(std::span<const ScriptedSegment> segments);

// Each segment as `peer` seals it, and a repeat as the bytes of the one before; with `behind`, each
// is followed by that segment, sealed in its turn.
std::vector<Bytes> SealScript(PeerSegments& peer, std::span<const ScriptedSegment> segments,
                              const std::optional<mieru::Metadata>& behind = std::nullopt);

}  // namespace kestrune::test
