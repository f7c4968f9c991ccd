#include "platform/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrune::platform {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

SocketResult Outcome(ssize_t returned) {
  if (returned >= 0) return {.count = static_cast<size_t>(returned)};
  if (errno == EAGAIN) return {.would_block = true};
  return {.error = {errno, std::generic_category()}};
}

}  // namespace

Result<SplicePipe> SplicePipe::Open(size_t room) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Error::FromSystem({errno, std::generic_category()}).Wrap("open pipe"));
  }
  // Past the largest size that the system allows, or the user's share of pipe memory, it refuses:
  // a smaller pipe may still be had, and failing that the pipe keeps its usual size.
  const size_t usual = 64 * 1024;
  for (size_t asked = room; asked > usual; asked /= 2) {
    if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(asked)) >= 0) break;
  }
  const int granted = fcntl(ends[1], F_GETPIPE_SZ);
  return SplicePipe(ends[0], ends[1], granted > 0 ? static_cast<size_t>(granted) : usual);
}

void SplicePipe::Close() {
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
  read_end_ = write_end_ = -1;
  held_ = 0;
}

SocketResult SplicePipe::Fill(SocketHandle from, size_t most) {
  if (most == 0) return {.error = std::make_error_code(std::errc::invalid_argument)};
  const SocketResult result =
      Outcome(splice(static_cast<int>(from), nullptr, write_end_, nullptr, most, kSpliceFlags));
  held_ += result.count;
  return result;
}

SocketResult SplicePipe::Drain(SocketHandle to) {
  const SocketResult result =
      Outcome(splice(read_end_, nullptr, static_cast<int>(to), nullptr, held_, kSpliceFlags));
  held_ -= result.count;
  return result;
}

}  // namespace kestrune::platform
