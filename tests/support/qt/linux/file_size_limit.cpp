#include "tests/support/qt/file_size_limit.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

namespace kestrune::test {

// Past the limit the system sends a signal that would end the program; ignored, the write fails.
FileSizeLimit::FileSizeLimit(size_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  m_before = limit.rlim_cur;
  limit.rlim_cur = std::min<rlim_t>(bytes, limit.rlim_max);
  m_handler = signal(SIGXFSZ, SIG_IGN);
  m_holds = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  if (!m_holds) signal(SIGXFSZ, m_handler);
}

FileSizeLimit::~FileSizeLimit() {
  if (!m_holds) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = m_before;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, m_handler);
}

}  // namespace kestrune::test
