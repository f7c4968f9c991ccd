// Streams that misbehave on purpose, and checks that a stream carries bytes faithfully.
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "core/runtime/channel.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"

namespace kestrune::test {

inline constexpr size_t kNever = std::numeric_limits<size_t>::max();

struct Faults {
  // The most that one Read gives: 1 delivers a byte at a time.
  size_t max_read = kNever;
  // Positions in the bytes read: the stream ends there, or that byte has a bit flipped.
  size_t cut_at = kNever;
  size_t flip_at = kNever;
  // This call and all later ones, counting reads and writes from 0, fail with a reset.
  size_t fail_at_step = kNever;
};

StreamPtr WithFaults(StreamPtr stream, const Faults& faults);

// Gives `input` and then its end, and keeps what is written. It never waits.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(ByteView input = {}) : input_(Buffer::CopyOf(input)) {}

  const Bytes& written() const { return written_; }
  size_t unread() const { return input_.size(); }
  bool closed() const { return closed_; }

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status CloseWrite() override { return {}; }
  void Close() override { closed_ = true; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }

 private:
  Buffer input_;
  Bytes written_;
  std::atomic<bool> closed_ = false;
};

// While held, what is written is kept back and reported written, and what is read is given only
// once it is let through, when what was kept goes on too. So the peer's farewell, and whatever
// the peer does meanwhile, reach the stream's user late, as over a slow network.
class HeldBack final : public StreamWrapper {
 public:
  explicit HeldBack(StreamPtr inner);
  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WriteParts(std::span<const ByteView> parts) override;
  void Hold();
  void LetThrough();

 private:
  std::mutex mutex_;
  bool held_ = false;
  Bytes kept_;
  Event let_through_;
};

// Once throttled, lets through `rate` bytes a second, a tenth of that each tenth of a second, as a
// slow uplink takes them; once stalled, nothing more, as a path that has gone.
class SlowPath {
 public:
  explicit SlowPath(size_t rate) : rate_(rate) {}
  void Throttle() { throttled_ = true; }
  void Stall() { stalled_ = true; }
  // Throttled and stalled with `leader` as well, as one of the connections that share its path.
  void Follow(const SlowPath& leader) { leader_ = &leader; }

 protected:
  ~SlowPath() = default;
  bool throttled() const { return throttled_ || (leader_ != nullptr && leader_->throttled()); }
  bool stalled() const { return stalled_ || (leader_ != nullptr && leader_->stalled()); }
  // Waits for the next tenth of a second that lets a piece through, and gives its size.
  Result<size_t> NextPiece();
  // Ends the waits.
  void Stop() { closed_.Cancel(); }

 private:
  const size_t rate_;
  std::atomic<bool> throttled_ = false;
  std::atomic<bool> stalled_ = false;
  const SlowPath* leader_ = nullptr;  // outlives this one
  CancelSource closed_;
};

// Passes on what is written a piece at a time.
class SlowUplink final : public StreamWrapper, public SlowPath {
 public:
  SlowUplink(StreamPtr inner, size_t rate) : StreamWrapper(std::move(inner)), SlowPath(rate) {}
  Status Write(ByteView bytes) override;
  Status WriteParts(std::span<const ByteView> parts) override;
  void Close() override;
};

// Sends each datagram once the path has let through as much.
class SlowPackets final : public PacketStreamWrapper, public SlowPath {
 public:
  SlowPackets(PacketStreamPtr inner, size_t rate)
      : PacketStreamWrapper(std::move(inner)), SlowPath(rate) {}
  Status WriteTo(ByteView payload, const NetAddr& to) override;
  void Close() override;
};

// Drops a share of what is written through it.
class LossySocket final : public PacketStreamWrapper {
 public:
  LossySocket(PacketStreamPtr socket, int percent)
      : PacketStreamWrapper(std::move(socket)), percent_(percent) {}
  Status WriteTo(ByteView payload, const NetAddr& to) override;

 private:
  const int percent_;
};

// Refuses one in `every` of the datagrams written through it, as a firewall that drops them on the
// way out does: the write fails, and the socket stays open.
class RefusingSocket final : public PacketStreamWrapper {
 public:
  RefusingSocket(PacketStreamPtr socket, int every)
      : PacketStreamWrapper(std::move(socket)), every_(every) {}
  Status WriteTo(ByteView payload, const NetAddr& to) override;

 private:
  const int every_;
  std::atomic<int> written_ = 0;
};

// Counts the sources of what is read through it: a server's socket, so that a test sees how many
// sockets of a client it heard from.
class SourceCounter final : public PacketStreamWrapper {
 public:
  using PacketStreamWrapper::PacketStreamWrapper;
  Result<Packet> ReadPacket() override;
  size_t sources() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> sources_;
};

// The same seed gives the same bytes.
Bytes PatternBytes(size_t size, uint64_t seed = 1);

// Writes `size` bytes, in pieces of many sizes, to a stream whose far end echoes, and checks that
// exactly those come back.
Status CheckEcho(Stream& stream, size_t size);
// The same for one datagram, which is sent again should it be lost.
Status CheckEcho(PacketStream& stream, const NetAddr& to, size_t size);

// Writes `size` bytes to `writer` while nothing reads its far end, `reader`, for `stall`, then
// reads them all and checks that they came whole and in order. Gives how many the writer got rid
// of during the stall.
Result<size_t> CheckStalledRead(Stream& writer, Stream& reader, size_t size, Duration stall);

// That a read of `stream` fails of its own, and not by its deadline, less than `within` after
// `since`, as when the peer that it went through has gone.
Status CheckFailsWithin(Stream& stream, TimePoint since, Duration within);

Result<std::string> ReadText(Stream& stream, size_t count);

// Writes `request` from `asking` and ends its side, checks that `answering` reads just that up to
// the end, then does the same with `reply` the other way: a side that has said all it will say
// still hears the whole answer.
Status CheckHalfClosedExchange(Stream& asking, Stream& answering, ByteView request, ByteView reply);

// How one side of a stream ends: in order, by a close or the end of its writes, or broken.
enum class Ending { kClose, kCloseWrite, kAbort };

// Ends `ending` so and checks that its peer, `reading`, then reads the end, or a reset where it was
// aborted: that a broken stream reaches the peer as broken and not as a whole.
Status CheckEndReaches(Stream& ending, Stream& reading, Ending how);
// That the next read of `stream` gives the end that its peer's side came to `how`, or a reset.
Status CheckReadEnd(Stream& stream, Ending how);
// Once "hi" has crossed from `client` to `server`, ends the client, where `from_client`, or else
// the server, `how`, checks that the other reads that end as CheckEndReaches does, and closes both.
Status CheckEndCrosses(Stream& client, Stream& server, bool from_client, Ending how);
// Dials a stream with `dial` for each way that either side may end, takes the server's side of it
// from `served`, and checks with CheckEndCrosses that the end reaches the other side as it was
// made: the first that doesn't, and how it was made.
Status CheckEndsCrossEitherWay(const std::function<Result<StreamPtr>()>& dial,
                               Channel<StreamPtr>& served);
// Dials a stream with `dial` and takes the server's side of it from `served`; one side writes to it
// without end, the server where `download` and else the client, and the other reads a little and
// then stops. Meanwhile a second stream dialled the same way, whose server's side echoes, carries
// `size` bytes: how long the echo took, or the first thing that failed, within `within`. For
// streams of one connection, which should each have a window of their own.
Result<Duration> CheckPausedStreamHoldsNoOther(const std::function<Result<StreamPtr>()>& dial,
                                               Channel<StreamPtr>& served, bool download,
                                               size_t size, Duration within);
// Ends `ending` so and reads all that came to `beneath`, the far end of the connection under it:
// a reset where it was aborted, and else what it wrote, for a layer whose peer isn't at hand.
Status CheckEndBeneath(Stream& ending, Stream& beneath, Ending how);

// Starts `write` on another loop, gives it `settle` to be left waiting on a peer that never reads,
// and closes `stream` from here: how long Close took, and what came of the write.
struct ClosedDuringWrite {
  Duration close_took;
  Status written;
};
ClosedDuringWrite CloseDuringWrite(Stream& stream, const std::function<Status()>& write,
                                   Duration settle = std::chrono::milliseconds(50));

// Runs `write` again and again in two tasks of one loop until it fails, while nothing reads what it
// writes, and after `settle` calls `end`, which makes the writes fail. Whether both writers came
// back within 5 s: one that waits for its turn by blocking the thread, not as a task, holds the
// other, and with it the loop, for good.
bool TwoWritersOfOneLoopEnd(const std::function<Status()>& write, Duration settle,
                            const std::function<void()>& end);

// Serves `serve` on one end of a small pipe for each of `requests`, all at once, whose other end
// writes that request again and again, up to `times` of it, and reads none of the answers: whether
// the server let go of every one within `within`, as it must of a stranger who would otherwise hold
// the connection and its task for good once he had filled what the system keeps for him.
bool LetsGoOfPeersThatReadNothing(const std::function<void(StreamPtr)>& serve,
                                  std::span<const std::string_view> requests, int times,
                                  Duration within);
inline bool LetsGoOfAPeerThatReadsNothing(const std::function<void(StreamPtr)>& serve,
                                          std::string_view request, int times, Duration within) {
  return LetsGoOfPeersThatReadNothing(serve, {&request, 1}, times, within);
}

}  // namespace kestrune::test
