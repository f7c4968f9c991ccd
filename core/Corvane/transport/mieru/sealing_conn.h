// The sending half of an underlay's cipher, as a layer of its own, so that a loop other than the
// session's can seal. Above it a segment is its 32 bytes of metadata in the clear and then its
// payload; beneath it the segment goes sealed, with the padding that its metadata asks for, and the
// first write starts with the nonce. What is read passes as it came.
//
// It has the stream's one writer. A segment that a write leaves unfinished waits for the rest.
#pragma once

#include "core/Corvane/transport/mieru/keys.h"
#include "core/runtime/stream.h"

namespace kestrune::mieru {

StreamPtr NewSealingConn(StreamPtr conn, const Key& key, const Nonce& nonce);

}  // namespace kestrune::mieru
