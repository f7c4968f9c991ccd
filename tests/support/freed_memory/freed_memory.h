// Whether a secret was left behind in memory that the program freed. A test program that links this
// has its operator new and delete over malloc and free; each block that comes back to a sized
// delete while a watch lives is searched for the watch's bytes first. One watch at a time, made and
// ended by the test's own thread; the blocks may be freed on any thread.
#pragma once

#include <atomic>
#include <vector>

#include "base/bytes.h"

namespace kestrune::test {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<Bytes> secrets);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // How many of the blocks freed so far held one of the secrets.
  size_t Found() const { return found_.load(); }

  // Called for each block before it is freed.
  void Inspect(ByteView block);

 private:
  const std::vector<Bytes> secrets_;
  std::atomic<size_t> found_{0};
};

}  // namespace kestrune::test
