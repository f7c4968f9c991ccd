#include "core/Corvane/transport/mieru/receive_window.h"

#include <algorithm>

namespace kestrune::mieru {

void ReceiveWindow::Queue(size_t size) {
  if (size > 0) sizes_.push_back(uint32_t(size));
}

void ReceiveWindow::Consume(size_t size) {
  while (size > 0 && !sizes_.empty()) {
    const size_t taken = std::min<size_t>(size, sizes_.front());
    size -= taken;
    if ((sizes_.front() -= uint32_t(taken)) == 0) sizes_.pop_front();
  }
}

uint16_t ReceiveWindow::Room(size_t waiting) const {
  const size_t held = sizes_.size() + waiting;
  return held >= kReceiveWindow ? 0 : uint16_t(kReceiveWindow - held);
}

}  // namespace kestrune::mieru
