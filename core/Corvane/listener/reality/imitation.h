// Answering an admitted client as the real site answered its hello: with the same ServerHello but
// for the key, and with encrypted records of the same lengths.
#pragma once

#include "core/Corvane/component/tls/reality_auth.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::reality {

struct SiteAnswer {
  tls::ServerHello hello;
  uint16_t group = 0;
  // With their headers: one record for the whole flight, or one for each of its four messages.
  std::vector<size_t> flight;
  // Of a ticket that came with the flight; 0 without one.
  size_t ticket = 0;
};

// Consumes nothing. None when the site's first record is not a ServerHello that we can stand in
// for.
Result<std::optional<SiteAnswer>> MeasureAnswer(BufferedConn& site);

// Runs the handshake with a client whose hello is still in its stream.
Result<StreamPtr> Imitate(const BufferedConnPtr& client, const tls::RealityAuth& auth,
                          const SiteAnswer& answer);

}  // namespace kestrune::reality
