// Sessions that the server has closed while the client has yet to close them too: the server no
// longer answers for them.
#pragma once

#include <vector>

#include "core/runtime/stream.h"
#include "core/wire/mux/session.h"

namespace kestrune::test {

// Opens `count` sessions of `client`, each of which `server` takes, reads one byte of and closes,
// and gives them once the client has read their end.
std::vector<StreamPtr> SessionsThatTheServerClosed(mux::Session& client, mux::Session& server,
                                                   int count);

}  // namespace kestrune::test
