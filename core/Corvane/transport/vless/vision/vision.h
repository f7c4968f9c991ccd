// The VLESS flow "xtls-rprx-vision", the same at both ends. It pads the first bytes of each
// direction, which hides the lengths of a proxied TLS handshake. If that handshake turns out to be
// TLS 1.3, the proxied records then travel beneath the outer TLS, without a second encryption.
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/runtime/stream.h"

namespace kestrune::vision {

// `stream` is the VLESS stream, and `outer` what that was put on: TLS 1.3, with nothing above it
// that changes the bytes.
Result<StreamPtr> NewConn(StreamPtr stream, StreamPtr outer, const UUID& user);

}  // namespace kestrune::vision
