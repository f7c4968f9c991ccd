// A stream under a cipher without framing or authentication.
#pragma once

#include <optional>

#include "core/runtime/stream.h"
#include "core/wire/crypto/key_stream.h"

namespace kestrune {

// Shared with the layer beneath, which may set `in` as late as the read that gives the first byte.
struct KeyStreams {
  std::optional<crypto::KeyStream> in;
  std::optional<crypto::KeyStream> out;
};

StreamPtr WithKeyStreams(StreamPtr stream, std::shared_ptr<KeyStreams> keys);

}  // namespace kestrune
