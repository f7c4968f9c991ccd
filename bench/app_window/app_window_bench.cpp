// How soon the window is up, how smoothly a long list scrolls, and what the app costs at rest. It
// runs the real program on an X server of its own.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScrollBar>
#include <algorithm>
#include <csignal>
#include <thread>

#include "app/state/qt_text.h"
#include "app/ui_kit/list_view.h"
#include "tests/support/process.h"
#include "tests/support/running_app/running_app.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

struct Scale {
  int servers;
  int starts;
  std::chrono::milliseconds rest;
};
constexpr Scale kFull{5000, 5, 10s};
// Enough to show that the benchmark still runs.
constexpr Scale kQuick{60, 1, 100ms};

// A process that has ended gives empty text, from which the figures below come out as 0.
QString readProc(int pid, const char* name) {
  QFile file(app::qformat("/proc/{}/{}", pid, name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QString();
}

double cpuSeconds(int pid) {
  // The program's name stands in parentheses and may itself hold ") ", so the split starts after
  // the last one. Index 0 is then the third field of stat, and 11 and 12 are the 14th and 15th:
  // user and system time in ticks, taken as 100 a second.
  const QStringList fields = readProc(pid, "stat").section(") ", -1).split(' ');
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) / 100;
}

double residentMebibytes(int pid) {
  return QRegularExpression(R"(VmRSS:\s*(\d+))")
             .match(readProc(pid, "status"))
             .captured(1)
             .toDouble() /
         1024;
}

bool windowIsUp() {
  return RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}).has_value();
}

void measureProgram(const char* label, Scale scale) {
  std::vector<qint64> starts;
  // The window of the run before has to be gone first, or the new start would seem to take no
  // time.
  for (int run = 1; run <= scale.starts; ++run) {
    while (windowIsUp()) std::this_thread::sleep_for(50ms);
    QElapsedTimer timer;
    timer.start();
    Process program({ProgramPath("Kestrune")});
    while (!windowIsUp()) {
      // Without this, a program that ends before its window shows would keep the loop waiting for
      // ever.
      if (!program.IsRunning()) throw std::runtime_error("Kestrune ended: " + program.Errors());
    }
    starts.push_back(timer.elapsed());
    // Only the last run stays for the idle figures; 0.05 s of processor time over 10 s of rest is
    // 0.5%.
    if (run < scale.starts) continue;

    std::this_thread::sleep_for(scale.rest);
    const double before = cpuSeconds(program.pid());
    std::this_thread::sleep_for(scale.rest);
    std::sort(starts.begin(), starts.end());
    fmt::print("{}: window up in {} ms (median of {}); idle {:.0f} MiB, {:.1f}% of a core\n", label,
               starts[scale.starts / 2], scale.starts, residentMebibytes(program.pid()),
               (cpuSeconds(program.pid()) - before) * 100 /
                   std::chrono::duration<double>(scale.rest).count());
  }
}

QByteArray manyServers(Scale scale) {
  constexpr const char* kPlaces[] = {"Japan",        "香港",       "Singapore",
                                     "🇩🇪 Frankfurt", "US Seattle", "Relay"};
  std::string yaml = "proxies:\n";
  for (int i = 0; i < scale.servers; ++i) {
    // The number makes each name its own. The first is "Japan 0", the row that measureScrolling
    // waits for.
    yaml += fmt::format(
        "  - {{name: {} {}, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: "
        "x}}\n",
        kPlaces[i % std::size(kPlaces)], i);
  }
  return QByteArray::fromStdString(yaml);
}

void measureScrolling(Scale scale) {
  // Works in the standard support folder, so that the profile added here is there for the
  // measureProgram call that follows.
  RunningApp running(app::AppPaths::standard().support);
  const Status added = await(running.app().profiles.addLocalProfile("Many", manyServers(scale)));
  if (!added || !eventually([&] { return running.state().groupsProfileId.peek().has_value(); }))
    throw std::runtime_error("no servers");
  (void)await(app::delay(scale.rest / 3));
  if (!eventually([&] {
        return running.window().has(
            app::qformat("node_{}_Japan 0", running.state().profiles->first().id));
      }))
    throw std::runtime_error("no rows");
  QScrollBar* bar =
      static_cast<app::ListView*>(running.window().find("home_list"))->verticalScrollBar();

  // A fast turn of the wheel, and a drag of the thumb, which shows new rows only.
  if (bar->maximum() == 0) throw std::runtime_error("nothing to scroll");
  for (const int step : {120, 2000}) {
    std::vector<double> frames;
    // setValue stops at the maximum, so the loop ends even when the last step is shorter.
    for (bar->setValue(0); bar->value() < bar->maximum();) {
      QElapsedTimer timer;
      timer.start();
      bar->setValue(bar->value() + step);
      QCoreApplication::processEvents();
      // Outside a running event loop processEvents leaves deferred deletions alone, so they are
      // sent by hand and their cost counts in the frame.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(frames.begin(), frames.end());
    fmt::print(
        "{} servers, {} px a frame: median {:.1f} ms, 99th percentile {:.1f} ms, longest {:.1f} ms "
        "of {} frames\n",
        scale.servers, step, frames[frames.size() / 2], frames[frames.size() * 99 / 100],
        frames.back(), frames.size());
  }
}

}  // namespace
}  // namespace kestrune::test

int main(int argc, char** argv) {
  using namespace kestrune::test;
  const Sandbox sandbox;
  // Xvfb picks a free display number itself and writes it to its standard output.
  Process server(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
  // The newline shows that the number is complete. The sleeps add up to at most 600 times 50 ms,
  // or 30 s.
  for (int tries = 0; tries < 600 && !server.Output().ends_with('\n'); ++tries)
    std::this_thread::sleep_for(50ms);
  // The output "99" becomes ":99". Both variables have to be set before the QApplication is made,
  // which reads them.
  qputenv("DISPLAY", ':' + QByteArray::fromStdString(server.Output()).trimmed());
  qputenv("QT_QPA_PLATFORM", "xcb");

  {
    // Ends with this block, before the display it is connected to is told to go.
    const QApplication application(argc, argv);
    const Scale scale = QApplication::arguments().contains("--quick") ? kQuick : kFull;
    measureProgram("without servers", scale);
    measureScrolling(scale);
    measureProgram("with those servers", scale);
  }
  // Asked to end, the display removes its socket from /tmp; killed, it would leave it there.
  kill(server.pid(), SIGTERM);
  (void)server.Wait();
}
