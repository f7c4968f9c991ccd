// The origin of a benchmark that runs in a pair of namespaces: on the service address of the
// server namespace, which the client namespace reaches only by routing.
#pragma once

#include <memory>

#include "bench/core/load.h"
#include "tests/support/netns/namespace_pair.h"

namespace kestrune::bench {

std::unique_ptr<Origin> ServiceOrigin(const test::NamespacePair& pair);

}  // namespace kestrune::bench
