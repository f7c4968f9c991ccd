// The real KestruneCore as a child of a test, driven over its pipe as the app drives it. A test
// target that uses this lists KestruneCore among its NEEDS.
//
//   RunningCore core("rules: ['MATCH,DIRECT']");
//   EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 1 << 20));
//
// When the test has failed, the core's log is printed.
#pragma once

#include <functional>
#include <map>

#include "base/value.h"
#include "core/runtime/stream.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "tests/support/process.h"

namespace kestrune::test {

// Starts a core that connects to the pipe at the path given, as another program does (the helper
// service), and gives its process id.
using CoreLauncher = std::function<int(const std::string& pipe)>;

// A core that has connected and been told nothing yet. Any task may call it.
class CoreProcess {
 public:
  explicit CoreProcess(const ProcessOptions& options = {});
  // A core that is not this test's child: its log is not to be had, and its exit is not awaited.
  explicit CoreProcess(const CoreLauncher& launch);
  // Ends the link, and fails the test unless the core then exits cleanly (or was seen to exit).
  ~CoreProcess();

  const TempDir& home() const { return home_; }
  int pid() const { return pid_; }
  std::string Log() const { return process_ ? process_->Output() + process_->Errors() : ""; }
  [[nodiscard]] bool WaitForLog(std::string_view text) const;

  // The result. An error response fails with "<code>: <message>".
  Result<Value> TryCall(std::string_view method, Value arguments = {});
  // The same, where an error ends the test.
  Value Call(std::string_view method, Value arguments = {});

  // The data of the events of one type that have arrived so far.
  std::vector<Value> Events(std::string_view type) const;
  // The first event of the type whose data pass the test, past or future.
  Result<Value> WaitForEvent(std::string_view type,
                             const std::function<bool(const Value&)>& wanted = nullptr) const;

  // For tests of the link itself.
  Stream& pipe() { return *pipe_; }
  Result<int> WaitForExit();
  // Takes the next connection in place of this one, as after a restart.
  void Reconnect();

 private:
  void ReadFrames(const StreamPtr& pipe);

  const TempDir home_;
  const StreamListenerPtr listener_;
  std::optional<Process> process_;
  int pid_ = 0;
  StreamPtr pipe_;
  bool exit_seen_ = false;

  Mutex write_lock_;
  mutable std::mutex mutex_;
  mutable Condition arrived_;
  int last_id_ = 0;
  bool ended_ = false;
  std::map<std::string, Value> responses_;
  std::vector<Value> events_;
  TaskGroup reader_;
};

// A core that runs a configuration, with its listeners started. It gets a free mixed port, and the
// log level "debug", unless the configuration names its own.
class RunningCore : public CoreProcess {
 public:
  using Files = std::map<std::string, std::string>;

  // `files` are written into the home folder first. A refused configuration ends the test.
  explicit RunningCore(std::string_view yaml, const Files& files = {},
                       const ProcessOptions& options = {});
  RunningCore(std::string_view yaml, const CoreLauncher& launch);

  uint16_t port() const { return port_; }
  // Such as "socks5h://127.0.0.1:1080", for curl.
  std::string ProxyUrl(std::string_view scheme = "http") const;
  // A stream to `target` through the mixed port. The core grants it before it dials, so a refusal
  // shows as the stream's end.
  Result<StreamPtr> Connect(const NetAddr& target) const;

  // Gives the core's answer, which is empty for success. Providers load in the background.
  std::string Reload(std::string_view yaml, ValueMap selected = {});
  [[nodiscard]] bool WaitForProvider(std::string_view name) const;

 private:
  void Start(std::string_view yaml, const Files& files);

  uint16_t port_;
};

}  // namespace kestrune::test
