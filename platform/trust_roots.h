// The root certificates that the system trusts for TLS, where it keeps them in a store of its own
// that the TLS library doesn't read. Any thread may call.
#pragma once

#include <vector>

#include "base/bytes.h"

namespace kestrune::platform {

// Each in DER, as the store has them now. Empty where the TLS library finds the system's roots by
// itself, in the files that a Linux system keeps them in.
std::vector<Bytes> SystemRootCertificates();

}  // namespace kestrune::platform
