#include <gmock/gmock.h>

#include "tests/support/mains/sandbox.h"

int main(int argc, char** argv) {
  kestrune::test::Sandbox sandbox;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
