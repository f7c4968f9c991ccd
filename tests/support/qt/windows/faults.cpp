#include "tests/support/qt/faults.h"

#include <windows.h>

namespace kestrune::test {

std::atomic<int> AccessViolations::m_count = 0;

AccessViolations::AccessViolations() {
  m_count = 0;
  // First in line, before any handler that would pass over the fault; it only looks.
  m_handler = AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* exception) -> LONG {
    if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) ++m_count;
    return EXCEPTION_CONTINUE_SEARCH;
  });
}

AccessViolations::~AccessViolations() { RemoveVectoredExceptionHandler(m_handler); }

}  // namespace kestrune::test
