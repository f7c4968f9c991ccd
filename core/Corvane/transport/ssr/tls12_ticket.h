// Dresses a connection as a TLS 1.2 session that resumes with a ticket: a hello, the server's
// flight checked with a MAC under the proxy's key, and then application-data records. Nothing in
// it is encrypted: the cipher above does that.
#pragma once

#include "core/Corvane/transport/ssr/obfs.h"

namespace kestrune::ssr {

// Fails on a host of more than 255 bytes, which the hello could not name.
Result<ObfsPtr> NewTls12Ticket(const ObfsBase& base);

}  // namespace kestrune::ssr
