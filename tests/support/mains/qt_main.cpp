#include <gmock/gmock.h>

#include "app/state/worker.h"
#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"

#ifdef QT_WIDGETS_LIB
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

int main(int argc, char** argv) {
  // Threads are prepared as the app prepares them, what a test made is torn down here, and then the
  // process ends as the app does, without the libraries' teardown. With MinGW a thread_local
  // object of a library's, made on a thread that ends, faults; Wine passes over the fault, but a
  // lock that the thread's end held is never released, and the C++ runtime's teardown would wait
  // for it for ever.
  kestrune::platform::ExitNow([&] {
    kestrune::test::Sandbox sandbox;
    kestrune::app::prepareThreads();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleMock(&argc, argv);
    Application application(argc, argv);
    return RUN_ALL_TESTS();
  }());
}
