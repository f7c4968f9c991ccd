// Serves a connection that a client opened to the multiplex marker.
#pragma once

#include <functional>

#include "core/Corvane/transport/streammux/protocol.h"

namespace kestrune::streammux {

struct ServiceOptions {
  bool padding = false;  // refuses connections without it
  Brutal brutal;
};

struct Request {
  NetAddr destination;
  StreamPtr stream;
  PacketStreamPtr packets;  // only for datagrams, over `stream`
};

// Returns when the connection ends; a failure is one of its preface. Each request is handled in a
// task of its own, which may outlive the call, so `handle` owns what it touches. Once `accepting`
// ends, the session takes no new stream, and ends after those under way.
Status Serve(StreamPtr conn, const ServiceOptions& options, std::function<void(Request)> handle,
             const Context& accepting = {});

}  // namespace kestrune::streammux
