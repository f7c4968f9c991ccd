#include "tests/support/process.h"

#include <fstream>
#include <sstream>

namespace kestrune::test {
namespace {

std::string Contents(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace

Result<int> Process::Wait(Duration limit) {
  if (!WaitFor([&] { return !IsRunning(); }, limit)) return Fail("still running: {}", Errors());
  return *status_;
}

std::string Process::Output() const { return Contents(files_ / "out"); }

std::string Process::Errors() const { return Contents(files_ / "err"); }

Result<std::string> RunProgram(const std::vector<std::string>& arguments,
                               const ProcessOptions& options) {
  Process process(arguments, options);
  const int status = TRY(process.Wait(2 * kPatience), arguments[0]);
  if (status != 0) {
    return Fail("{} ended with {}: {}{}", arguments[0], status, process.Errors(), process.Output());
  }
  return process.Output();
}

}  // namespace kestrune::test
