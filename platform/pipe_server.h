// What the app's ends of its pipes need from the system, beyond a local socket: a place for the
// pipe to the core, and who is at the other end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

// A place for a pipe that only the current user, and the system's account, can reach. Destroying
// it removes what was made for it; connections that exist by then live on.
class PipeAddress {
 public:
  static Result<std::unique_ptr<PipeAddress>> Make(std::string_view name);
  PipeAddress(const PipeAddress&) = delete;
  ~PipeAddress();

  const std::string& path() const { return path_; }
  // Once a server listens there: lets the system's account connect as well, as which the helper
  // service runs the core on Windows. Elsewhere the helper runs the core as the app's user.
  Status AdmitSystem() const;

 private:
  explicit PipeAddress(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

// The process at the other end of an accepted connection.
Result<int64_t> PipePeerProcessId(intptr_t handle);
// Whether the other end has closed an accepted connection without sending anything, as one does
// that only asked who serves the pipe.
bool PipePeerGone(intptr_t handle);
// Whether the server that a client's connection reached runs as this process's user. A name that
// others can foresee may be taken first by another user of the machine, who would then be given
// what is sent to it. On Windows, where the pipes of all users share one place, the pipe's owner
// tells: this user, or the administrators or the system, whom no such check holds back anyway.
bool PipeServedByOwnUser(intptr_t handle);

}  // namespace kestrune::platform
