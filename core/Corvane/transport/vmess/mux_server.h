// The server side of Mux.Cool. Its sub-connections have no half-close and no flow control: one that
// is not read holds up the others.
#pragma once

#include "core/Corvane/transport/vmess/service.h"
#include "core/wire/mux/session.h"

namespace kestrune::vmess {

class MuxServer {
 public:
  explicit MuxServer(StreamPtr carrier);

  // The next sub-connection, for Command::kTcp or kUdp and without a user. Fails once the carrier
  // has ended.
  Result<Request> Accept();
  // Refuses the sub-connections that the client opens from now on. Accept fails once those under
  // way have ended. From any task; never waits.
  void StopAccepting() { session_->StopAccepting(); }

 private:
  const mux::SessionPtr session_;
};

}  // namespace kestrune::vmess
