// Which roots of a store of certificates the system lets stand for a TLS server, apart from the
// stores that it keeps them in, so that a test may hand it stores of its own.
#pragma once

#include "platform/windows/system_headers.h"
// After the system headers.
#include <wincrypt.h>

#include <vector>

#include "base/bytes.h"

namespace kestrune::platform {

// Each in DER: those of `roots` that `distrusted`, where there is one, doesn't hold, and whose
// uses, as the certificate itself gives them and as the store's settings narrow them, take in a
// server's authentication. An administrator keeps a root for some purposes only, or turns it off
// for all of them, by those settings, and distrusts one outright by the store of the disallowed.
std::vector<Bytes> ServerRoots(HCERTSTORE roots, HCERTSTORE distrusted);

}  // namespace kestrune::platform
