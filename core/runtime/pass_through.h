// A layer that leaves every byte as it is, so that a relay may move bytes beneath it, socket to
// socket, without reading them. It is told of what went by, as if it had been read from it or
// written to it. A layer that must see each byte, or that changes one, is no PassThrough. A layer
// that is one also says so, through StreamBase::AsPassThrough.
#pragma once

#include <cstddef>

namespace kestrune {

class PassThrough {
 public:
  // Whether it holds bytes that it read ahead, which must go first, the usual way.
  virtual bool HoldsInput() const { return false; }
  virtual void PassedIn(size_t) {}
  virtual void PassedOut(size_t) {}

 protected:
  ~PassThrough() = default;
};

}  // namespace kestrune
