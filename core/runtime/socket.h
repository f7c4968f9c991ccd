// TCP, UDP and local sockets as streams. They take addresses, not names: resolving and the engine's
// own socket settings are the dialer's business. A socket is watched by the loop of the task that
// first waits on it.
#pragma once

#include <string>

#include "core/runtime/stream.h"
#include "platform/socket_options.h"

namespace kestrune::platform {
class SplicePipe;
}

namespace kestrune {

using platform::KeepAlive;
using platform::SocketOptions;

// A reader that holds no task while its socket is idle: see SocketStream::ResumeWhenReadable. It
// keeps itself alive until its work is done, and the task that it was resumed on touches nothing of
// it once Resume has returned.
class Resumable {
 public:
  // In a new task, beside the socket.
  virtual void Resume() = 0;
  // Instead, where no task could be started: on a loop, outside any task, so it must not wait.
  virtual void Refused() = 0;

 protected:
  ~Resumable() = default;
};

// Found with FindUpstream by those who need to ask the operating system about a connection.
class SocketStream : public Stream {
 public:
  // Where a relay's search beneath a connection ends.
  SocketStream* AsSocket() override { return this; }
  virtual platform::SocketHandle handle() const = 0;
  // Closes with a reset instead of an orderly end.
  void Abort() override = 0;

  // For a relay that moves bytes from socket to socket inside the system, under the deadlines and
  // the close of the streams whose calls they stand for. Only TCP sockets take part.
  virtual bool CanSplice() const { return false; }
  // Waits for bytes and puts up to `most` of them into the pipe, in reads of at most `each`: while
  // a read takes all that it may, the next follows at once. The end is kErrEof.
  virtual Result<size_t> ReadInto(platform::SplicePipe& pipe, size_t most, size_t each);
  // Writes everything that the pipe holds.
  virtual Status WriteFrom(platform::SplicePipe& pipe);
  // Waits for bytes and takes up to the buffer's size of them, laid end to end, in a run of reads
  // of at most `each` (see platform::ReceiveRuns): while a read takes all that it may, the next
  // follows at once. The end is kErrEof.
  virtual Result<size_t> ReadRuns(MutableBytes buffer, size_t each) = 0;

  // Whether the last read took all that the system held, so that the next waits for more.
  virtual bool Drained() const { return false; }

  // For a reader that may wait for hours. Where WaitReadable would sleep, it leaves the wait to the
  // socket, which resumes `reader` in a new task once WaitReadable would return (bytes, the end, an
  // error, Close, a moved read deadline), and gives true. Gives false, keeping nothing, where
  // WaitReadable might not sleep, or would sleep until a read deadline, which only a sleeping task
  // keeps.
  virtual bool ResumeWhenReadable(Resumable& reader);
};

// The same for a datagram socket.
class SocketPacketStream : public PacketStream {
 public:
  virtual platform::SocketHandle handle() const = 0;
};

// Fails with "dial tcp <address>: <cause>".
Result<StreamPtr> ConnectTcp(const Context& ctx, const AddrPort& remote,
                             const SocketOptions& options = {});

// An address of none, or the unspecified IPv6 address, listens everywhere, on both families where
// the system has them. Port 0 picks a free one. Fails with "listen tcp <address>: bind: <cause>".
// Peers' addresses come unmapped.
Result<StreamListenerPtr> ListenTcp(const AddrPort& local, const SocketOptions& options = {});

// Addresses as for ListenTcp. It sends to endpoints only, and any number of tasks may write at
// once.
Result<PacketStreamPtr> ListenUdp(const AddrPort& local, const SocketOptions& options = {});

// A UDP socket that hears one peer only: each Write is a datagram and each Read takes one, cut to
// the buffer. A refusal by the peer's host fails the next call.
Result<StreamPtr> ConnectUdp(const AddrPort& remote, const SocketOptions& options = {});
// Whether a call on a UDP socket, such a one or one that serves many peers, failed with what the
// system heard of one datagram, this one or an earlier, a refusal or a host or network that could
// not be reached: the loss of that datagram, and not the end of the socket.
bool TellsOfOneDatagram(const Error& error);
// The error that a call on a UDP socket fails with where the system says `code`. What it says of
// one datagram (platform::TellsOfOnePeer) is an error that TellsOfOneDatagram knows, also in words
// that have no code of their own, as Windows' reset of the network, its word for a datagram that
// outlived its hops, has none.
Error DatagramError(std::error_code code);

// The machine's local channel at a path. Closing the listener leaves the path to its owner.
Result<StreamPtr> ConnectLocal(const Context& ctx, const std::string& path);
Result<StreamListenerPtr> ListenLocal(const std::string& path);

}  // namespace kestrune
