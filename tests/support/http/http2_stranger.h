// An HTTP/2 client that asks and never gives the server room for its answers.
#pragma once

#include <functional>
#include <string_view>

#include "core/runtime/stream.h"

namespace kestrune::test {

// Serves `serve` on one end of a pipe whose other end asks over HTTP/2 for `target` on `streams`
// streams, with a window of nothing for the answers, and reads all that comes: whether the server
// let go of every request, by ending or resetting its stream or the connection, within `within`. A
// server that waits for the window without a deadline would hold each request's task for good,
// though the stranger takes all that it is sent.
bool LetsGoOfAnHttp2PeerThatGivesNoWindow(const std::function<void(StreamPtr)>& serve,
                                          std::string_view target, int streams, Duration within);

// As above, with each request a POST whose body the stranger sends for as long as the server gives
// it window: how much of the bodies the server took before it let go of the first request, or in
// `within`. Whatever of them a handler does not read, the server holds until then.
size_t Http2BodyTakenBeforeALetGo(const std::function<void(StreamPtr)>& serve,
                                  std::string_view target, int streams, Duration within);

// As the first, with a head on each request that costs the stranger a few bytes however large it
// is: a field of some 4000 bytes, put into the connection's header table once and then named
// `fields` times on each stream with a byte. How many of the requests the server answered rather
// than reset, each of which it holds until the deadline of its answer.
int Http2LargeHeadsTaken(const std::function<void(StreamPtr)>& serve, int streams, int fields,
                         Duration within);

}  // namespace kestrune::test
