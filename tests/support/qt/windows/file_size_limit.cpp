#include "tests/support/qt/file_size_limit.h"

namespace kestrune::test {

FileSizeLimit::FileSizeLimit(size_t) {}

FileSizeLimit::~FileSizeLimit() = default;

}  // namespace kestrune::test
