/*
 * Starts a program in a process group of its own, with output and errors going to files and input
 * coming from a file or a pipe. The exit status is collected once and kept in `status_`, which the
 * other methods consult before they touch the process id.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace kestrune::test {
namespace {

// A name with a slash is taken as it is. Others are looked for along PATH, then in the two system
// folders that a user's PATH may lack.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::istringstream folders(fmt::format("{}:/usr/sbin:/sbin", getenv("PATH")));
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string path = folder + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed; ./dev installs what packages.txt lists");
}

// The pointers borrow from `texts`, which has to stay alive and unchanged until execve.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  return pointers;
}

}  // namespace

Process::Process(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  const std::string program = FindProgram(arguments.at(0));
  std::vector<char*> argv = Pointers(arguments);
  argv.push_back(nullptr);
  std::vector<char*> envp = Pointers(options.environment);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The name keeps its "=", so an own "PATHS=x" doesn't displace the inherited "PATH=/bin".
    const std::string_view name(*entry, std::string_view(*entry).find('=') + 1);
    const auto replaces = [&](const std::string& own) { return own.starts_with(name); };
    const auto& own = options.environment;
    if (std::none_of(own.begin(), own.end(), replaces)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  int standard[3];
  if (options.input) {
    standard[0] = open(files_.Write("in", *options.input).c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for " + program);
    standard[0] = ends[0];
    input_ = ends[1];
  }
  standard[1] = open(files_.Write("out", "").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  standard[2] = open(files_.Write("err", "").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

  // Paths, arguments and environment are ready by now: in a process with threads, the child may
  // make only async-signal-safe calls before execve.
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_DFL);
    // The copies lose the close-on-exec flag that the originals carry.
    for (int fd = 0; fd < 3; ++fd) dup2(standard[fd], fd);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  for (const int fd : standard) close(fd);
  if (pid_ < 0) throw std::runtime_error("cannot start " + program);
  // Parent and child both set the group, so it exists whichever of them runs first.
  setpgid(pid_, pid_);
}

Process::~Process() {
  Kill();
  if (input_ >= 0) close(input_);
}

bool Process::IsRunning() {
  if (int status = 0; !status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    // A program ended by signal 9 gives 137, as in a shell.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !status_;
}

void Process::Kill() {
  // Once collected, the id may belong to another process and must not be signalled.
  if (status_) return;
  // The negative id reaches the whole group, including what the program started itself.
  kill(-pid_, SIGKILL);
  (void)Wait();
}

}  // namespace kestrune::test
