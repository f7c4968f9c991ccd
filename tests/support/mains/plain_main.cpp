#include <gmock/gmock.h>

#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"

int main(int argc, char** argv) {
  // The task runtime's loops never stop, so nothing may be torn down under them.
  kestrune::platform::ExitNow([&] {
    kestrune::test::Sandbox sandbox;
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
  }());
}
