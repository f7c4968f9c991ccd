// A pipe inside the system through which a relay moves a stream socket's bytes to another socket
// without copying them through the process. One task uses it at a time; closing it drops what it
// still holds.
#pragma once

#include "base/result.h"
#include "platform/socket.h"

namespace kestrune::platform {

class SplicePipe {
 public:
  // With room for about `room` bytes, as far as the system grants it. Fails with kErrUnsupported
  // where the system can't move bytes this way.
  static Result<SplicePipe> Open(size_t room);

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  ~SplicePipe();

  // Takes up to `most` more bytes from the socket. A count of 0 is the socket's end; a pipe that
  // is full would block, as an empty socket does.
  SocketResult Fill(SocketHandle from, size_t most);
  // Gives the socket what the pipe holds, or its front.
  SocketResult Drain(SocketHandle to);
  size_t held() const { return held_; }
  // What the system granted, in bytes.
  size_t room() const { return room_; }

 private:
  SplicePipe(int read_end, int write_end, size_t room)
      : read_end_(read_end), write_end_(write_end), room_(room) {}
  void Close();

  int read_end_ = -1;
  int write_end_ = -1;
  size_t held_ = 0;
  size_t room_ = 0;
};

}  // namespace kestrune::platform
