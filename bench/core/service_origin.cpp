#include "bench/core/service_origin.h"

namespace kestrune::bench {

std::unique_ptr<Origin> ServiceOrigin(const test::NamespacePair& pair) {
  std::unique_ptr<Origin> origin;
  // The origin's sockets belong to the namespace of the thread that opens them.
  std::thread([&] {
    pair.EnterServer();
    origin = std::make_unique<Origin>(test::NamespacePair::ServiceAddress().ToString());
  }).join();
  return origin;
}

}  // namespace kestrune::bench
