// smux, versions 1 and 2. Version 1 has no flow control but for one receive buffer that all
// streams share; version 2 adds a window per stream. Neither has a half-close. With keep-alive on,
// a session sends a NOP every interval and ends when nothing at all came within a time-out.
#pragma once

#include "core/wire/mux/session.h"

namespace kestrune::mux {

struct SmuxConfig {
  int version = 1;
  // Zero turns keep-alive off.
  Duration keep_alive_interval{};
  Duration keep_alive_timeout = 30s;
  size_t max_frame_size = 32768;
  size_t receive_buffer = 4 << 20;
  // Version 2: how much one stream may have unread.
  size_t stream_buffer = 65536;
};

// Whether peers would take these settings.
Status VerifySmuxConfig(const SmuxConfig& config);

SessionPtr NewSmuxClient(StreamPtr carrier, const SmuxConfig& config = {});
SessionPtr NewSmuxServer(StreamPtr carrier, const SmuxConfig& config = {});

}  // namespace kestrune::mux
