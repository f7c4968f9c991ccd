#include <gmock/gmock.h>

#include "tests/support/mains/sandbox.h"

#ifdef QT_WIDGETS_LIB
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

int main(int argc, char** argv) {
  kestrune::test::Sandbox sandbox;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleMock(&argc, argv);
  Application application(argc, argv);
  return RUN_ALL_TESTS();
}
