// The two namespaces of a measurement that crosses a link: this thread goes into the client's, and
// the origin listens at the server's service address.
#pragma once

#include <memory>

#include "bench/core/load.h"
#include "tests/support/netns/namespace_pair.h"

namespace kestrune::bench {

std::unique_ptr<Origin> EnterWithOrigin(const test::NamespacePair& pair);

}  // namespace kestrune::bench
