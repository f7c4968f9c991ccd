#include "tests/support/qt/faults.h"

namespace kestrune::test {

std::atomic<int> AccessViolations::m_count = 0;

AccessViolations::AccessViolations() = default;

AccessViolations::~AccessViolations() = default;

}  // namespace kestrune::test
