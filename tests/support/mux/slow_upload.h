// A session's patience for its peer's answers, tried through a path that takes an upload slowly.
#pragma once

#include <functional>

#include "core/wire/mux/session.h"
#include "tests/support/streams.h"

namespace kestrune::test {

// Opens a stream of `client` behind a long upload on `upload`, whose carrier `uplink` throttles:
// the session lasts while the path still takes that upload, however little of it goes within the
// peer's patience, and ends once the path takes nothing. The peer reads what comes to it meanwhile
// and takes the new streams; the session is closed after.
void ExpectPatienceThroughASlowUpload(const mux::SessionPtr& client, SlowPath& uplink,
                                      const StreamPtr& upload);

// The same for a yamux session over `carrier`, whose path `uplink` throttles, and its peer over the
// carrier that `accept` gives at the far end once the session's first stream has written to it.
void ExpectYamuxPatienceThroughASlowUpload(StreamPtr carrier, SlowPath& uplink,
                                           const std::function<Result<StreamPtr>()>& accept);

// Such a peer: takes every stream that is opened to `server` and reads it to its end, until the
// session ends.
void ReadEveryStream(mux::Session& server);

}  // namespace kestrune::test
