// The system's sockets, as calls that never block. The task runtime adds the waiting.
#pragma once

#include <chrono>
#include <span>
#include <system_error>

#include "base/address.h"
#include "platform/socket_options.h"

namespace kestrune::platform {

// How a call went. Cheaper than a Result, because "try again" is the usual outcome.
struct SocketResult {
  size_t count = 0;
  std::error_code error;
  bool would_block = false;
};

enum class SocketKind { kStream, kDatagram };

// A socket of the address's family; for none, one that serves both families if there is such.
Result<SocketHandle> OpenSocket(SocketKind kind, const IpAddr& family,
                                const SocketOptions& options);
Result<SocketHandle> OpenLocalSocket();
void CloseSocket(SocketHandle socket);
// Ends what is kept here beside the system's socket, for one that is closed otherwise than by
// CloseSocket, as by the reactor that watches it.
void ForgetSocket(SocketHandle socket);
// Makes the coming close a reset.
void ResetOnClose(SocketHandle socket);

Status Bind(SocketHandle socket, const AddrPort& local);
// Accepted sockets get the listener's options.
Status Listen(SocketHandle socket, const AddrPort& local, const SocketOptions& options);
// Nobody but this user may connect.
Status ListenLocal(SocketHandle socket, const std::string& path);
SocketResult Accept(SocketHandle listener, SocketHandle& accepted, AddrPort& peer);

// Lets Connect put the handshake off until the first Send. False where the system can't.
bool DeferConnect(SocketHandle socket);
// Call again, when the socket is writable, for as long as it would block.
SocketResult Connect(SocketHandle socket, const AddrPort& remote);
// Whether a connection that fails makes its socket writable too. Where it doesn't, Connect has to
// be called again now and then to learn of the failure.
bool ConnectFailureWakesWriters();
// Whether a socket that one loop's reactor watches can be handed to another loop's reactor. Where
// it can't, the loop that first waits for it keeps it.
bool WatchesMoveBetweenLoops();
SocketResult ConnectLocal(SocketHandle socket, const std::string& path);
// The process that serves the local channel that ConnectLocal connected `socket` to.
Result<int64_t> LocalServerProcessId(SocketHandle socket);

// For a stream, a count of 0 is its end.
SocketResult Receive(SocketHandle socket, MutableBytes buffer);
// A run of reads of at most `each` bytes, more than 0, into a buffer that is not empty, one after
// another for as long as the stream gives them and the buffer has room, up to kMostReadsInARun of
// them, in one call where the system can. The count is of all that they took, laid end to end from
// the buffer's start; 0 is the stream's end. An error after the first read waits for the next call.
inline constexpr size_t kMostReadsInARun = 64;
SocketResult ReceiveRuns(SocketHandle socket, MutableBytes buffer, size_t each);
// Whether Receive would give something. It keeps the bytes, but an error is only reported once.
SocketResult Probe(SocketHandle socket);
// May take only the front of the parts.
SocketResult Send(SocketHandle socket, std::span<const ByteView> parts);
SocketResult ShutdownSend(SocketHandle socket);

SocketResult ReceiveFrom(SocketHandle socket, MutableBytes buffer, AddrPort& from);
// Whether an error of a read from a datagram socket tells of what became of an earlier datagram to
// one peer, refused by its port or lost on its way, and not of the socket. A system tells the next
// reader of it, whoever that datagram went to: Windows does so on a socket that serves several
// peers where it can't be told not to. Such a socket reads on past it.
bool TellsOfOnePeer(std::error_code error);
SocketResult SendTo(SocketHandle socket, ByteView payload, const AddrPort& to);
// Asks the system to say of each datagram the address of this machine that it was sent to, for a
// server that listens at several and must answer from the one that was asked. False where it
// can't; then nothing changes.
bool EnableDestinationInfo(SocketHandle socket);
// As ReceiveFrom; `to` is the address that the datagram was sent to, unmapped, or none where the
// system didn't say or that address can't send, as a group's can't.
SocketResult ReceiveFromTo(SocketHandle socket, MutableBytes buffer, AddrPort& from, IpAddr& to);
// As SendTo, from the address `from` of this machine; from the one that the system picks where it
// is none.
SocketResult SendFromTo(SocketHandle socket, ByteView payload, const AddrPort& to,
                        const IpAddr& from);
// Wishes, which the system may refuse or trim: the socket's buffers each way, and the DSCP value
// of its packets.
void SetBufferSizes(SocketHandle socket, int bytes);
void SetTrafficClass(SocketHandle socket, int dscp);
// Asks the system to hand over a run of datagrams of one size from one sender in one buffer. False
// where it can't; then nothing changes.
bool EnableReceiveOffload(SocketHandle socket);
// As ReceiveFrom; `segment_size` is the size of each datagram where several came as one, else 0.
SocketResult ReceiveSegments(SocketHandle socket, MutableBytes buffer, AddrPort& from,
                             size_t& segment_size);
// One datagram of a batch: the room for it, and what the system said of it.
struct ReceivedDatagram {
  MutableBytes buffer;
  AddrPort from;
  size_t size = 0;          // what the buffer took, the rest of a longer datagram cut off
  size_t segment_size = 0;  // as for ReceiveSegments
  IpAddr to;                // as for ReceiveFromTo, on a socket with EnableDestinationInfo
};
// As ReceiveSegments, for as many datagrams as are waiting, one to a slot, in one call where the
// system can; elsewhere one at a time. The count is of the slots filled, in the order the datagrams
// came. An error after the first datagram waits for the next call.
SocketResult ReceiveBatch(SocketHandle socket, std::span<ReceivedDatagram> slots);
// One datagram of a batch to send.
struct OutgoingDatagram {
  ByteView payload;
  AddrPort to;
};
// Sends datagrams from the front of the batch, in one call where the system can, elsewhere one at a
// time. The count is of those sent. An error concerns the first one that was not: a caller that
// skips it may go on with the rest.
SocketResult SendBatch(SocketHandle socket, std::span<const OutgoingDatagram> datagrams);
// Datagrams of `segment_size` bytes laid end to end, the last perhaps shorter, to one address, in
// one call that the system splits (at most 64 of them, 65000 bytes in all), from `from` as for
// SendFromTo. Fails with operation_not_supported where the system can't, and the caller sends them
// one by one.
SocketResult SendSegments(SocketHandle socket, ByteView datagrams, size_t segment_size,
                          const AddrPort& to, const IpAddr& from);

// Unmapped; none for a local socket.
AddrPort LocalAddress(SocketHandle socket);

// How long a write to a connection that `listener` accepted may wait for room while its peer
// answers nothing before the connection is given up on: as long as the keep-alive would wait for
// a silent peer, which is what bounds unanswered data on the connections that we dial. Zero where
// the listener has no keep-alive, or where UnansweredFor can't tell.
std::chrono::milliseconds SilentPeerBound(SocketHandle listener);
// How long the peer of a TCP connection has answered nothing that was sent to it: since its last
// acknowledgement, while data of ours waits for one, or probes of its shut window do. A peer that
// keeps its window shut answers each probe, however far apart the system sends them, and stays at
// zero: only the one probe that may be on its way to it goes uncounted. Zero too where nothing
// waits for an answer.
std::chrono::milliseconds UnansweredFor(SocketHandle socket);

}  // namespace kestrune::platform
