#include "bench/core/namespaces.h"

#include <thread>

namespace kestrune::bench {

std::unique_ptr<Origin> EnterWithOrigin(const test::NamespacePair& pair) {
  pair.EnterClient();
  std::unique_ptr<Origin> origin;
  std::thread([&] {
    pair.EnterServer();
    origin = std::make_unique<Origin>(test::NamespacePair::ServiceAddress().ToString());
  }).join();
  return origin;
}

}  // namespace kestrune::bench
