// The connection's controller when the application installs none: NewReno, with a window in
// bytes, slow start, one reduction per round of losses, and pacing at a little over the window's
// rate so that a window's worth of packets does not leave in one burst.
#pragma once

#include "core/wire/quic/congestion.h"

namespace kestrune::quic {

CongestionControllerPtr NewNewReno();

}  // namespace kestrune::quic
