// Outside programs as children of a test. A child is killed when its Process is destroyed, and dies
// with the thread that started it, so start it from the test's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

struct ProcessOptions {
  // "NAME=value", beside this process's own.
  std::vector<std::string> environment;
  // Standard input: this text and then its end, or with none a pipe that stays open and silent.
  std::optional<std::string> input;
};

class Process {
 public:
  // The program is looked up in PATH and the sbin folders. One that is missing ends the test.
  explicit Process(const std::vector<std::string>& arguments, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool IsRunning();
  // The exit status, or 128 plus the signal that ended it.
  Result<int> Wait(Duration limit = kPatience);
  // Kills the child and its own children.
  void Kill();

  // What it has written so far to standard output, and to standard error.
  std::string Output() const;
  std::string Errors() const;

 private:
  TempDir files_;
  int pid_ = 0;
  int input_ = -1;
  // Where the system names a child and its children by handles rather than by numbers.
  void* handle_ = nullptr;
  void* group_ = nullptr;
  std::optional<int> status_;
};

// Runs a program to its end and gives its standard output. Any status but 0 is a failure.
Result<std::string> RunProgram(const std::vector<std::string>& arguments,
                               const ProcessOptions& options = {});

}  // namespace kestrune::test
