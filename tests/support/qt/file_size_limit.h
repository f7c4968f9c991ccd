// A full disk, for tests of what a failed save leaves behind: while one lives, every write of this
// process that would take a file past the limit fails.
#pragma once

#include <cstddef>

namespace kestrune::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False where the system sets no such limit; then writes go on as before.
  bool holds() const { return m_holds; }

 private:
  bool m_holds = false;
  unsigned long long m_before = 0;
  void (*m_handler)(int) = nullptr;
};

}  // namespace kestrune::test
