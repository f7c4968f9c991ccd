/*
 * Gives an empty list of system root certificates on Linux.
 */
#include "platform/trust_roots.h"

namespace kestrune::platform {

std::vector<Bytes> SystemRootCertificates() { return {}; }

}  // namespace kestrune::platform
