#include "tests/support/streams.h"

#include <algorithm>
#include <atomic>

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "platform/random.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

class FaultyStream final : public StreamLayer {
 public:
  FaultyStream(StreamPtr inner, const Faults& faults)
      : StreamLayer(std::move(inner)), faults_(faults) {}

  Result<size_t> Read(MutableBytes buffer) override {
    TRY(Step());
    if (position_ >= faults_.cut_at) return Fail(kErrEof);
    const size_t room = std::min({buffer.size(), faults_.max_read, faults_.cut_at - position_});
    const size_t count = TRY(inner_->Read(buffer.first(room)));
    if (faults_.flip_at - position_ < count) buffer[faults_.flip_at - position_] ^= 1;
    position_ += count;
    return count;
  }

  Status Write(ByteView bytes) override {
    TRY(Step());
    return inner_->Write(bytes);
  }

  Status WaitReadable() override {
    const bool fault_is_due = position_ >= faults_.cut_at || steps_ >= faults_.fail_at_step;
    return fault_is_due ? Status() : inner_->WaitReadable();
  }

 private:
  Status Step() { return steps_++ >= faults_.fail_at_step ? Fail(kErrConnectionReset) : Status(); }

  const Faults faults_;
  size_t position_ = 0;
  std::atomic<size_t> steps_ = 0;
};

Status WriteInPieces(Stream& stream, ByteView bytes) {
  constexpr size_t kSizes[] = {517, 1, 16384, 70001, 3, 131072, 1400};
  for (size_t turn = 0; !bytes.empty(); ++turn) {
    const size_t size = std::min(bytes.size(), kSizes[turn % std::size(kSizes)]);
    TRY(stream.Write(bytes.first(size)));
    bytes = bytes.subspan(size);
  }
  return {};
}

// Reads back from `reader` what `writing` writes to `writer`, and checks that it is `sent`. A read
// that fails closes `writer`, so that the writing ends.
Status ReadBack(Stream& reader, Stream& writer, ByteView sent, TaskGroup& writing) {
  reader.SetReadDeadline(After(2 * kPatience));
  const Result<Bytes> received = ReadBytes(reader, sent.size());
  if (!received) writer.Close();
  writing.Wait();
  reader.SetReadDeadline(kNoDeadline);
  if (!received) return Fail("read back: {}", received.error());
  if (!std::ranges::equal(*received, sent)) {
    return Fail("what was read differs from what was written");
  }
  return {};
}

}  // namespace

StreamPtr WithFaults(StreamPtr stream, const Faults& faults) {
  return std::make_shared<FaultyStream>(std::move(stream), faults);
}

Result<size_t> ScriptedStream::Read(MutableBytes buffer) {
  if (closed_) return Fail(kErrClosed);
  if (input_.empty()) return Fail(kErrEof);
  return input_.MoveTo(buffer);
}

Status ScriptedStream::Write(ByteView bytes) {
  if (closed_) return Fail(kErrClosed);
  Append(written_, bytes);
  return {};
}

Status LossySocket::WriteTo(ByteView payload, const NetAddr& to) {
  if (int(platform::RandomBelow(100)) < percent_) return {};
  return inner_->WriteTo(payload, to);
}

Status RefusingSocket::WriteTo(ByteView payload, const NetAddr& to) {
  if (++written_ % every_ == 0) return Fail(kErrPermission);
  return inner_->WriteTo(payload, to);
}

Result<Packet> SourceCounter::ReadPacket() {
  Result<Packet> packet = inner_->ReadPacket();
  if (packet) {
    const std::lock_guard lock(mutex_);
    sources_.insert(packet->addr.ToString());
  }
  return packet;
}

size_t SourceCounter::sources() const {
  const std::lock_guard lock(mutex_);
  return sources_.size();
}

Bytes PatternBytes(size_t size, uint64_t seed) {
  Bytes bytes(size);
  for (uint8_t& byte : bytes) {
    seed = seed * 6364136223846793005 + 1442695040888963407;
    byte = static_cast<uint8_t>(seed >> 56);
  }
  return bytes;
}

Status CheckEcho(Stream& stream, size_t size) {
  const Bytes sent = PatternBytes(size, size);
  stream.SetWriteDeadline(After(2 * kPatience));
  Status written;
  TaskGroup writer;
  writer.Spawn([&] { written = WriteInPieces(stream, sent); });
  const Status echoed = ReadBack(stream, stream, sent, writer);
  stream.SetWriteDeadline(kNoDeadline);
  if (!echoed) return Fail("the echo: {}", echoed.error());
  return written;
}

Status CheckEcho(PacketStream& stream, const NetAddr& to, size_t size) {
  static std::atomic<uint64_t> seed = 0;
  const Bytes sent = PatternBytes(size, ++seed);
  for (const TimePoint give_up = After(kPatience); Now() < give_up;) {
    TRY(stream.WriteTo(sent, to));
    stream.SetReadDeadline(After(3s));
    const Result<Packet> reply = stream.ReadPacket();
    stream.SetReadDeadline(kNoDeadline);
    if (!reply && !reply.error().IsTimeout()) return Fail(reply.error());
    if (reply && AsText(reply->data) == AsText(sent)) return {};
  }
  return Fail("the datagram was not echoed");
}

Result<size_t> CheckStalledRead(Stream& writer, Stream& reader, size_t size, Duration stall) {
  const Bytes sent = PatternBytes(size, size);
  std::atomic<size_t> written = 0;
  TaskGroup tasks;
  tasks.Spawn([&] {
    for (ByteView rest = sent; !rest.empty();) {
      const ByteView piece = rest.first(std::min<size_t>(rest.size(), 64 << 10));
      if (!writer.Write(piece)) return;
      rest = rest.subspan(piece.size());
      written += piece.size();
    }
  });
  Sleep(stall);
  const size_t during_stall = written;
  if (const Status read = ReadBack(reader, writer, sent, tasks); !read) {
    return Fail("after the stall: {}", read.error());
  }
  if (written != size) return Fail("the writer stopped at {} bytes of {}", written.load(), size);
  return during_stall;
}

Status CheckFailsWithin(Stream& stream, TimePoint since, Duration within) {
  stream.SetReadDeadline(since + 2 * within + 5s);
  std::array<uint8_t, 16> buffer;
  const Result<size_t> read = stream.Read(buffer);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - since);
  if (read) return Fail("the read gave {} bytes", *read);
  if (read.error().Is(kErrTimeout)) return Fail("the read waited for its deadline");
  if (Now() - since >= within) {
    return Fail("the read failed only after {} ms: {}", took.count(), read.error());
  }
  return {};
}

Result<std::string> ReadText(Stream& stream, size_t count) {
  const Bytes bytes = TRY(ReadBytes(stream, count));
  return std::string(AsText(bytes));
}

Status CheckHalfClosedExchange(Stream& asking, Stream& answering, ByteView request,
                               ByteView reply) {
  const auto say = [](Stream& from, Stream& to, ByteView said, const char* what) -> Status {
    TRY(from.Write(said));
    TRY(from.CloseWrite());
    const Bytes heard = TRY(ReadAll(to, said.size() + (1 << 16)));
    if (!std::ranges::equal(heard, said)) {
      return Fail("the {} came as {} bytes of {}", what, heard.size(), said.size());
    }
    return {};
  };
  TRY(say(asking, answering, request, "request"));
  return say(answering, asking, reply, "reply");
}

namespace {

Status End(Stream& stream, Ending how) {
  switch (how) {
    case Ending::kClose:
      stream.Close();
      return {};
    case Ending::kCloseWrite:
      return stream.CloseWrite();
    case Ending::kAbort:
      stream.Abort();
      return {};
  }
  return {};
}

}  // namespace

Status CheckEndReaches(Stream& ending, Stream& reading, Ending how) {
  TRY(End(ending, how));
  return CheckReadEnd(reading, how);
}

Status CheckEndBeneath(Stream& ending, Stream& beneath, Ending how) {
  TRY(End(ending, how));
  const bool broke = how == Ending::kAbort;
  const Result<Bytes> came = ReadAll(beneath, 1 << 16);
  if (came ? !broke : came.error().Is(kErrConnectionReset) && broke) return {};
  return Fail("read {} for {}", came ? "the end" : came.error().text(),
              broke ? "a reset" : "the end");
}

namespace {

// Reads the client's "hi" at the server, ends one of them as CheckEndCrosses does, and closes both.
Status EndAfterGreeting(Stream& client, Stream& server, bool from_client, Ending how) {
  Status checked;
  const Result<std::string> greeting = ReadText(server, 2);
  if (!greeting) {
    checked = Fail(greeting.error());
  } else if (*greeting != "hi") {
    checked = Fail("read \"{}\" for the greeting", *greeting);
  } else {
    checked = CheckEndReaches(from_client ? client : server, from_client ? server : client, how);
  }
  client.Close();
  server.Close();
  return checked;
}

}  // namespace

Status CheckEndCrosses(Stream& client, Stream& server, bool from_client, Ending how) {
  const Status written = client.Write(AsBytes("hi"));
  if (written) return EndAfterGreeting(client, server, from_client, how);
  client.Close();
  server.Close();
  return written;
}

Status CheckEndsCrossEitherWay(const std::function<Result<StreamPtr>()>& dial,
                               Channel<StreamPtr>& served) {
  constexpr std::string_view kWays[] = {"closed", "closed for writing", "aborted"};
  for (const Ending how : {Ending::kClose, Ending::kCloseWrite, Ending::kAbort}) {
    for (const bool from_client : {true, false}) {
      const StreamPtr client = TRY(dial(), "the dial failed");
      // The greeting goes before the server's side is asked for, for a protocol whose request
      // waits for the first bytes.
      Status checked = client->Write(AsBytes("hi"));
      if (checked) {
        const Result<StreamPtr> server = served.Receive(Context().WithTimeout(kPatience));
        checked = server ? EndAfterGreeting(*client, **server, from_client, how)
                         : Status(Fail("no stream came to the server: {}", server.error().text()));
      }
      client->Close();
      if (!checked) {
        return Fail("{} {}: {}", from_client ? "client" : "server", kWays[static_cast<int>(how)],
                    checked.error().text());
      }
    }
  }
  return {};
}

Result<Duration> CheckPausedStreamHoldsNoOther(const std::function<Result<StreamPtr>()>& dial,
                                               Channel<StreamPtr>& served, bool download,
                                               size_t size, Duration within) {
  const auto take = [&](std::string_view which) -> Result<std::pair<StreamPtr, StreamPtr>> {
    const StreamPtr client = TRY(dial(), fmt::format("the dial of the {} stream", which));
    // The greeting goes first, for a protocol whose request waits for the first bytes.
    TRY(client->Write(AsBytes("hi")));
    const StreamPtr server =
        TRY(served.Receive(Context().WithTimeout(kPatience)), "no stream came to the server");
    server->SetReadDeadline(After(kPatience));
    const std::string greeting = TRY(ReadText(*server, 2), "the greeting");
    if (greeting != "hi") return Fail("read \"{}\" for the greeting", greeting);
    return std::pair(client, server);
  };
  // Read by a task that may outlive the block where it is set.
  std::atomic<bool> done = false;
  TaskGroup tasks;
  const auto [paused_client, paused_server] = TRY(take("paused"));
  Stream& writer = download ? *paused_server : *paused_client;
  Stream& reader = download ? *paused_client : *paused_server;
  tasks.Spawn([&writer] {
    const Bytes piece(64 << 10, 7);
    // Bounded, should the reader's window let everything through.
    for (int i = 0; i < 4096 && writer.Write(piece); ++i) {
    }
  });
  reader.SetReadDeadline(After(kPatience));
  const Result<Bytes> first = ReadBytes(reader, 64 << 10);
  Status checked = first ? Status() : Status(Fail(first.error()));
  // Long enough for the windows to fill.
  Sleep(std::chrono::milliseconds(300));
  Duration took{};
  if (checked) {
    if (const auto other = take("other"); !other) {
      checked = Fail(other.error());
    } else {
      const auto& [client, server] = *other;
      tasks.Spawn([server] { Echo(server); });
      tasks.Spawn([&done, client, within] {
        for (const TimePoint give_up = After(within); !done && Now() < give_up;) {
          Sleep(std::chrono::milliseconds(20));
        }
        client->Abort();
      });
      const TimePoint start = Now();
      checked = CheckEcho(*client, size);
      took = Now() - start;
      done = true;
      if (!checked) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        checked = Fail("after {} ms: {}", ms, checked.error().text());
      }
      client->Close();
      server->Close();
    }
  }
  paused_client->Abort();
  paused_server->Abort();
  tasks.Wait();
  if (!checked) return Fail(checked.error());
  return took;
}

Status CheckReadEnd(Stream& stream, Ending how) {
  const bool broke = how == Ending::kAbort;
  const Result<uint8_t> read = ReadU8(stream);
  if (!read && read.error().Is(broke ? kErrConnectionReset : kErrEof)) return {};
  return Fail("read {} for {}", read ? "a byte" : read.error().text(),
              broke ? "a reset" : "the end");
}

ClosedDuringWrite CloseDuringWrite(Stream& stream, const std::function<Status()>& write,
                                   Duration settle) {
  ClosedDuringWrite result;
  TaskGroup writer;
  writer.Spawn([&] { result.written = write(); }, Placement::kNextLoop);
  Sleep(settle);
  const TimePoint start = Now();
  stream.Close();
  writer.Wait();
  result.close_took = Now() - start;
  return result;
}

bool TwoWritersOfOneLoopEnd(const std::function<Status()>& write, Duration settle,
                            const std::function<void()>& end) {
  std::atomic<int> ended = 0;
  TaskGroup tasks;
  tasks.Spawn(
      [&] {
        for (int i = 0; i < 2; ++i) {
          tasks.Spawn([&] {
            while (write()) {
            }
            ++ended;
          });
        }
      },
      Placement::kNextLoop);
  Sleep(settle);
  end();
  const bool both = WaitFor([&] { return ended == 2; }, std::chrono::seconds(5));
  tasks.Wait();
  return both;
}

bool LetsGoOfPeersThatReadNothing(const std::function<void(StreamPtr)>& serve,
                                  std::span<const std::string_view> requests, int times,
                                  Duration within) {
  std::atomic<size_t> ended = 0;
  std::vector<StreamPtr> peers;
  TaskGroup tasks;
  for (const std::string_view request : requests) {
    auto [near, far] = Pipe(4096);
    tasks.Spawn([&, far = far] {
      serve(far);
      ++ended;
    });
    // Whatever of them the server has not read when it lets go is never sent.
    tasks.Spawn([&, request, near = near] {
      for (int i = 0; i < times && near->Write(AsBytes(request)); ++i) {
      }
    });
    peers.push_back(near);
  }
  const bool let_go = WaitFor([&] { return ended == requests.size(); }, within);
  for (const StreamPtr& peer : peers) peer->Close();
  return let_go;
}

Status SlowUplink::Write(ByteView bytes) {
  const ByteView parts[] = {bytes};
  return WriteParts(parts);
}

Result<size_t> SlowPath::NextPiece() {
  do {
    TRY(Sleep(closed_.context(), std::chrono::milliseconds(100)));
  } while (stalled());
  return rate_ / 10;
}

Status SlowUplink::WriteParts(std::span<const ByteView> parts) {
  if (!throttled()) return inner_->WriteParts(parts);
  for (ByteView part : parts) {
    while (!part.empty()) {
      const size_t count = std::min(part.size(), TRY(NextPiece()));
      TRY(inner_->Write(part.first(count)));
      part = part.subspan(count);
    }
  }
  return {};
}

void SlowUplink::Close() {
  Stop();
  inner_->Close();
}

Status SlowPackets::WriteTo(ByteView payload, const NetAddr& to) {
  for (size_t let = 0; throttled() && let < payload.size();) let += TRY(NextPiece());
  return inner_->WriteTo(payload, to);
}

void SlowPackets::Close() {
  Stop();
  inner_->Close();
}

HeldBack::HeldBack(StreamPtr inner) : StreamWrapper(std::move(inner)) { let_through_.Set(); }

Result<size_t> HeldBack::Read(MutableBytes buffer) {
  Result<size_t> read = inner_->Read(buffer);
  let_through_.Wait();
  return read;
}

Status HeldBack::Write(ByteView bytes) {
  const ByteView parts[] = {bytes};
  return WriteParts(parts);
}

Status HeldBack::WriteParts(std::span<const ByteView> parts) {
  {
    const std::lock_guard lock(mutex_);
    if (held_) {
      for (const ByteView part : parts) Append(kept_, part);
      return {};
    }
  }
  return inner_->WriteParts(parts);
}

void HeldBack::Hold() {
  const std::lock_guard lock(mutex_);
  held_ = true;
  let_through_.Reset();
}

void HeldBack::LetThrough() {
  Bytes kept;
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
    kept.swap(kept_);
  }
  if (!kept.empty()) (void)inner_->Write(kept);
  let_through_.Set();
}

}  // namespace kestrune::test
