#include "core/Corvane/component/iface/iface.h"

#include <gtest/gtest.h>

#include "tests/support/result_matchers.h"

namespace kestrune::iface {
namespace {

using test::Must;

// A default interface that changes while the list is being read, as the route monitor flushes the
// cache for it, is seen by the next call, not twenty seconds later.
TEST(Interfaces, AListReadAcrossAFlushIsNotKept) {
  int reads = 0;
  SetListerForTesting([&]() -> Result<std::vector<Interface>> {
    ++reads;
    if (reads == 1) FlushCache();  // the change comes while the first list is read
    return std::vector<Interface>{{.index = reads, .name = reads == 1 ? "old0" : "new0"}};
  });
  EXPECT_EQ(Must(Interfaces())->at(0).name, "old0");
  EXPECT_EQ(Must(Interfaces())->at(0).name, "new0");
  EXPECT_EQ(Must(Interfaces())->at(0).name, "new0");
  EXPECT_EQ(reads, 2);  // a list read after the last flush is kept
  SetListerForTesting({});
}

}  // namespace
}  // namespace kestrune::iface
