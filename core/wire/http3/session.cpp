/*
 * Keeps the state that the requests of an HTTP/3 connection share, and frames the messages on each
 * request stream. Session::Start sends our SETTINGS and then spawns tasks that read the peer's
 * unidirectional streams and its datagrams; they fill in the settings, the QPACK table and the
 * datagram queues. MessageStream turns one stream into header sections and body bytes and goes
 * through the session for header coding. mutex_ guards the shared state and is released before
 * feedback is written, while a fault on one of the peer's unidirectional streams ends the whole
 * connection through Session::Abort.
 */
#include "core/wire/http3/session.h"

#include <algorithm>

#include "core/wire/http3/errors.h"
#include "core/wire/quic/errors.h"
#include "core/wire/quic/varint.h"

namespace kestrune::http3 {

namespace {

// Datagrams waiting for their request's reader: at some hundreds of megabytes a second, a reader
// held up for a millisecond has hundreds of them coming, and each one lost is a loss to the
// traffic inside. Enough for the whole window of a tunnel's connection, 4 MiB in packets of a
// little over a kilobyte, whose sender may put all of it on the way while the reader waits.
constexpr size_t kDatagramQueue = 4096;
// Datagrams taken from the connection at once.
constexpr size_t kDatagramBatch = 64;

Bytes Varint(uint64_t value) {
  ByteWriter writer;
  quic::WriteVarint(writer, value);
  return writer.Take();
}

// Control frames, push frames and the HTTP/2 types that HTTP/3 reserves: none of them may appear
// on a request stream. Other unknown types are skipped.
bool ForbiddenOnRequestStream(uint64_t type) {
  switch (type) {
    case kSettings:
    case kGoaway:
    case kMaxPushId:
    case kCancelPush:
    case kPushPromise:
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x09:
      return true;
    default:
      return false;
  }
}

// Matches an extended CONNECT too, as its method is the same. Asked of fields sent and received,
// so either side learns that its stream is a tunnel.
bool NamesConnect(const std::vector<Field>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const Field& field) {
    return field.name == ":method" && field.value == "CONNECT";
  });
}

}  // namespace

// The arguments are moved from first, so tasks_ and qpack_ are built from the members. connection_
// and ours_ must therefore be declared before them, as members are initialized in the order of
// declaration.
Session::Session(quic::ConnectionPtr connection, Side side, Settings ours)
    : connection_(std::move(connection)),
      side_(side),
      ours_(std::move(ours)),
      tasks_(connection_->context()),
      qpack_(ours_.qpack_max_table_capacity, ours_.max_field_section_size) {}

// The accept loop waits on a copy of this context without holding the session; cancelling ends
// that wait, and the loop then finds the session gone.
Session::~Session() { tasks_.Cancel(); }

// The order matters: control_ and decoder_stream_ are set before a task starts, which is why
// SendFeedback can look at the pointer without a lock. A failure on the way returns before any
// task is spawned.
Result<SessionPtr> Session::Start(quic::ConnectionPtr connection, Side side, Settings ours) {
  SessionPtr session(new Session(std::move(connection), side, std::move(ours)));
  quic::Connection& conn = *session->connection_;
  session->control_ = TRY(conn.OpenUniStream(), "http3: control stream");
  // The stream's type and the SETTINGS frame go out in one write, since SETTINGS must be the first
  // frame on the control stream.
  Bytes first = Varint(kControlStream);
  Append(first, Frame(kSettings, session->ours_.Encode()));
  TRY(session->control_->Write(first));
  // With a capacity of 0 the peer can insert nothing, so there is nothing to acknowledge and the
  // stream is left out.
  if (session->ours_.qpack_max_table_capacity > 0) {
    session->decoder_stream_ = TRY(conn.OpenUniStream(), "http3: qpack decoder stream");
    TRY(session->decoder_stream_->Write(Varint(kDecoderStream)));
  }
  std::weak_ptr<Session> weak = session;
  session->tasks_.Spawn([weak] {
    for (;;) {
      auto session = weak.lock();
      if (!session) return;
      // Copies: the session may go while this waits, and the connection with it.
      const Context ctx = session->tasks_.context();
      const quic::ConnectionPtr conn = session->connection_;
      session.reset();
      auto stream = conn->AcceptUniStream(ctx);
      session = weak.lock();
      if (!session) return;
      if (!stream) {
        // The connection is over: whoever waits for the peer's settings waits no longer.
        std::lock_guard lock(session->mutex_);
        // The first failure is kept: an error recorded by Abort says more than the closed
        // connection that follows from it.
        if (!session->failure_) session->failure_ = stream.error();
        session->settings_arrived_.NotifyAll();
        return;
      }
      // A task for each stream, because the control and QPACK streams are read for as long as the
      // connection lasts and would otherwise stop the accepting.
      session->tasks_.Spawn([weak, stream = *stream] {
        if (auto session = weak.lock()) session->ReadUniStream(stream);
      });
    }
  });
  if (conn.State().datagrams && session->ours_.h3_datagram) {
    session->tasks_.Spawn([weak] {
      if (auto session = weak.lock()) session->ReadDatagrams();
    });
  }
  return session;
}

// Records the error for those waiting in PeerSettings, then closes the connection. It takes mutex_
// itself, so call it without holding that lock.
void Session::Abort(const Error& error) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = error;
    settings_arrived_.NotifyAll();
  }
  connection_->CloseWithError(ApplicationCode(error), error.text());
}

Result<Settings> Session::PeerSettings(const Context& ctx) {
  std::unique_lock lock(mutex_);
  // Wakes for the settings, a recorded failure or a closed connection; when ctx ends first, TRY
  // returns its error. Settings that did arrive are given even if the connection has failed since.
  TRY(settings_arrived_.Wait(
      lock, ctx, [&] { return peer_settings_ || failure_ || connection_->Reason().has_value(); }));
  if (peer_settings_) return *peer_settings_;
  if (failure_) return Fail(*failure_);
  return Fail(kErrClosedCriticalStream);
}

std::optional<uint64_t> Session::GoawayId() {
  std::lock_guard lock(mutex_);
  return goaway_id_;
}

// Reads the stream's type and then the stream itself to its end. Control, encoder and decoder
// streams may each come once and must stay open; a fault on one of them closes the connection.
void Session::ReadUniStream(const quic::StreamPtr& stream) {
  FrameReader reader(*stream);
  auto type = reader.ReadVarint();
  if (!type || !*type) return;  // reset or ended before its type: tolerated
  Status status;
  bool critical = false;
  {
    std::lock_guard lock(mutex_);
    // Checked and set under the lock, since two streams of the same type may be read by two tasks
    // at once. The second to get here finds the flag set and fails.
    bool* slot = *type == kControlStream   ? &have_control_
                 : *type == kEncoderStream ? &have_encoder_
                 : *type == kDecoderStream ? &have_decoder_
                                           : nullptr;
    if (slot != nullptr) {
      if (*slot) status = Fail(kErrStreamCreation);
      *slot = true;
      critical = true;
    }
  }
  if (status) {
    switch (**type) {
      case kControlStream:
        status = ReadControlStream(reader);
        break;
      case kEncoderStream:
        status = ReadEncoderStream(*stream);
        break;
      case kDecoderStream:
        status = ReadDecoderStream(*stream);
        break;
      case kPushStream:
        // We never allow a push: any push stream is beyond the limit of none.
        status = side_ == Side::kClient ? Fail(kErrId) : Fail(kErrStreamCreation);
        break;
      default:
        stream->CancelRead(0x103);  // unknown and grease types are no error
        return;
    }
  }
  if (critical && status) status = Fail(kErrClosedCriticalStream);
  // When the connection is already over, the failed read is only a result of that and must not be
  // reported as a new fault.
  if (!status && connection_->Reason() == std::nullopt) Abort(status.error());
}

// SETTINGS must come first and only once, and the stream must not end. The loop is left by an
// error alone, which ReadUniStream turns into the end of the connection.
Status Session::ReadControlStream(FrameReader& reader) {
  bool first = true;
  for (;;) {
    auto header = TRY(reader.Next());
    if (!header) return Fail(kErrClosedCriticalStream);
    if (first && header->type != kSettings) return Fail(kErrMissingSettings);
    switch (header->type) {
      case kSettings: {
        if (!first) return Fail(kErrFrameUnexpected);
        const Bytes payload = TRY(reader.ReadWholePayload());
        Settings settings = TRY(Settings::Decode(payload));
        std::lock_guard lock(mutex_);
        peer_settings_ = std::move(settings);
        settings_arrived_.NotifyAll();
        break;
      }
      case kGoaway:
      case kCancelPush: {
        const Bytes payload = TRY(reader.ReadWholePayload());
        ByteReader in(payload);
        auto id = quic::ReadVarint(in);
        // The payload must be exactly one varint; bytes left over are as wrong as a missing
        // number.
        if (!id || !in.empty()) return Fail(kErrFrame);
        // A server's GOAWAY names a request stream; nothing of ours is pushed to cancel.
        if (header->type == kGoaway && side_ == Side::kClient && *id % 4 != 0) return Fail(kErrId);
        // Request streams opened by a client have ids 0, 4, 8 and so on, so a GOAWAY naming 6 was
        // refused above. A server checks only the form of a GOAWAY it receives.
        if (header->type == kCancelPush) return Fail(kErrId);
        if (side_ == Side::kClient) {
          // A server may lower the id in a later GOAWAY, never raise it.
          std::lock_guard lock(mutex_);
          // After a GOAWAY with 8, another with 8 or 4 is accepted and one with 12 is refused.
          if (goaway_id_ && *id > *goaway_id_) return Fail(kErrId);
          goaway_id_ = *id;
        }
        break;
      }
      case kMaxPushId:
        if (side_ == Side::kClient) return Fail(kErrFrameUnexpected);
        // We never push, so the limit the client grants is of no use to a server.
        TRY(reader.SkipPayload());
        break;
      case kData:
      case kHeaders:
      case kPushPromise:
      case 0x02:
      case 0x06:
      case 0x08:
      case 0x09:
        return Fail(kErrFrameUnexpected);
      default:
        TRY(reader.SkipPayload());
    }
    first = false;
  }
}

// Feeds the table in whatever pieces the stream delivers, as the decoder keeps an instruction cut
// short. The table is changed under mutex_ because request tasks decode against it, and the
// feedback is written after the lock is released, so a slow write does not hold them up.
Status Session::ReadEncoderStream(quic::Stream& stream) {
  uint8_t buffer[4096];
  for (;;) {
    auto read = stream.Read(buffer);
    if (!read) return Fail(kErrClosedCriticalStream);
    Bytes feedback;
    {
      std::lock_guard lock(mutex_);
      feedback = TRY(qpack_.OnEncoderStream(ByteView(buffer, *read)));
    }
    TRY(SendFeedback(feedback));
  }
}

Status Session::ReadDecoderStream(quic::Stream& stream) {
  uint8_t buffer[4096];
  for (;;) {
    auto read = stream.Read(buffer);
    if (!read) return Fail(kErrClosedCriticalStream);
    std::lock_guard lock(mutex_);
    TRY(peer_decoder_.OnDecoderStream(ByteView(buffer, *read)));
  }
}

// Called from the encoder stream's task and from request tasks. The writer lock keeps their
// instructions from mixing on the stream, and being separate from mutex_ it blocks only other
// feedback.
Status Session::SendFeedback(ByteView feedback) {
  if (feedback.empty() || decoder_stream_ == nullptr) return {};
  std::lock_guard lock(decoder_stream_writer_);
  return decoder_stream_->Write(feedback);
}

// Until the peer's SETTINGS arrive no limit is known and none is applied. The size is the decoded
// one, with 32 bytes on top of each field: \":status: 200\" counts 7 + 3 + 32 = 42. A section too
// large fails before anything is written.
Status Session::WriteHeaders(quic::Stream& stream, const std::vector<Field>& fields) {
  uint64_t limit = Settings::kUnlimited;
  {
    std::lock_guard lock(mutex_);
    if (peer_settings_) limit = peer_settings_->max_field_section_size;
  }
  uint64_t size = 0;
  for (const Field& field : fields) size += FieldSize(field.name, field.value);
  if (size > limit) {
    return Fail(Error(
        kErrFieldSectionTooLarge,
        fmt::format("http3: a header section of {} bytes is beyond the peer's {}", size, limit)));
  }
  // No lock is needed here: the encoder uses the static table alone and keeps no state between
  // sections.
  const Bytes section = EncodeFieldSection(fields);
  return stream.Write(Frame(kHeaders, section));
}

// Also used for trailers. Decoding runs under mutex_ so that the encoder stream cannot evict an
// entry in the middle of a section.
Result<std::vector<Field>> Session::DecodeHeaders(uint64_t stream_id, ByteView payload) {
  Bytes feedback;
  std::vector<Field> fields;
  {
    std::lock_guard lock(mutex_);
    fields = TRY(qpack_.DecodeFieldSection(payload, stream_id, feedback));
  }
  TRY(SendFeedback(feedback));
  return fields;
}

Status Session::SendDatagram(uint64_t stream_id, ByteView payload) {
  return connection_->SendDatagram(EncodeDatagram(stream_id, payload));
}

// Sends one datagram from up to three parts. The fourth slot of `parts` goes to the prefix, a
// quarter of the stream's id as a varint: stream 8 gives 2, in one byte. The id must be that of a
// request stream, a multiple of 4, or the division loses its rest.
Status Session::SendDatagramSync(const Context& ctx, uint64_t stream_id,
                                 std::span<const ByteView> payload) {
  std::array<uint8_t, 8> prefix;
  const uint64_t quarter = stream_id / 4;
  const size_t prefix_size = quic::VarintSize(quarter);
  quic::PutVarint(MutableBytes(prefix).first(prefix_size), quarter);
  std::array<ByteView, 4> parts = {ByteView(prefix).first(prefix_size)};
  if (payload.size() >= parts.size()) return Fail("http3: a datagram in {} parts", payload.size());
  std::copy(payload.begin(), payload.end(), parts.begin() + 1);
  return connection_->SendDatagramSync(ctx, std::span(parts).first(payload.size() + 1));
}

Status Session::SendDatagramsSync(const Context& ctx, uint64_t stream_id, ByteView prefix,
                                  std::span<const ByteView> payloads, size_t& queued) {
  // Set before the checks, so that the caller reads 0 after an early failure.
  queued = 0;
  std::array<uint8_t, 16> whole;
  // A varint takes up to 8 of the 16 bytes, which leaves 8 for the caller's prefix.
  if (prefix.size() > whole.size() - 8)
    return Fail("http3: a datagram prefix of {} bytes", prefix.size());
  const uint64_t quarter = stream_id / 4;
  const size_t quarter_size = quic::VarintSize(quarter);
  quic::PutVarint(MutableBytes(whole).first(quarter_size), quarter);
  CopyBytes(MutableBytes(whole).subspan(quarter_size), prefix);
  return connection_->SendDatagramsSync(ctx, ByteView(whole).first(quarter_size + prefix.size()),
                                        payloads, queued);
}

void Session::RegisterDatagrams(uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  // Registering a stream twice keeps the queue it has, along with the datagrams waiting there.
  datagrams_.try_emplace(stream_id, std::make_shared<DatagramQueue>(kDatagramQueue));
}

void Session::UnregisterDatagrams(uint64_t stream_id) {
  // Taken out of the map under the lock and closed outside it. The shared pointer keeps the queue
  // alive for a reader that already holds it.
  std::shared_ptr<DatagramQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto found = datagrams_.find(stream_id);
    if (found == datagrams_.end()) return;
    queue = found->second;
    datagrams_.erase(found);
  }
  queue->Close();
}

// Gives shared ownership, so that callers can wait on the queue without holding mutex_ and without
// losing it to UnregisterDatagrams.
Result<std::shared_ptr<Channel<Buffer>>> Session::DatagramsOf(uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  auto found = datagrams_.find(stream_id);
  if (found == datagrams_.end()) return Fail(kErrDatagram);
  return found->second;
}

Result<Buffer> Session::ReceiveDatagram(const Context& ctx, uint64_t stream_id) {
  return TRY(DatagramsOf(stream_id))->Receive(ctx);
}

// Waits for the first datagram only, then adds what is already queued: with three waiting and room
// for eight it returns 3 at once. `datagrams` must have at least one slot.
Result<size_t> Session::ReceiveDatagrams(const Context& ctx, uint64_t stream_id,
                                         std::span<Buffer> datagrams) {
  const std::shared_ptr<DatagramQueue> queue = TRY(DatagramsOf(stream_id));
  datagrams[0] = TRY(queue->Receive(ctx));
  size_t count = 1;
  while (count < datagrams.size()) {
    std::optional<Buffer> next = queue->TryReceive();
    if (!next) break;
    datagrams[count++] = std::move(*next);
  }
  return count;
}

// What has come is taken at once, and each run of one stream's datagrams goes to its queue in one
// go, so that neither the connection nor the stream's reader is woken once a datagram.
void Session::ReadDatagrams() {
  const Context& ctx = tasks_.context();
  std::vector<Buffer> batch(kDatagramBatch);
  std::vector<Buffer> run;
  uint64_t run_stream = 0;
  // Hands the collected run to its stream's queue. The run is cleared even when the stream has no
  // queue, which drops datagrams of requests not registered yet or already finished.
  const auto hand_on = [&] {
    if (run.empty()) return;
    std::shared_ptr<DatagramQueue> queue;
    {
      std::lock_guard lock(mutex_);
      auto found = datagrams_.find(run_stream);
      if (found != datagrams_.end()) queue = found->second;
    }
    // A full queue drops, as a congested path would.
    if (queue) (void)queue->TrySendMany(run);
    run.clear();
  };
  for (;;) {
    const Result<size_t> count = connection_->ReceiveDatagrams(ctx, batch);
    if (!count) return;
    for (Buffer& datagram : std::span(batch).first(*count)) {
      auto decoded = DecodeDatagram(datagram.view());
      if (!decoded) {
        // The datagrams before the faulty one were good and still reach their reader.
        hand_on();
        return Abort(decoded.error());
      }
      // A change of stream ends the run: datagrams of streams 4, 4, 8, 4 are handed on as 2, 1 and
      // 1. The starting value 0 does no harm, as an empty run is ignored.
      if (decoded->stream_id != run_stream) hand_on();
      run_stream = decoded->stream_id;
      // The payload is handed on where it lies, past the stream's number.
      datagram.Advance(datagram.size() - decoded->payload.size());
      run.push_back(std::move(datagram));
    }
    // Nothing is held back for the next batch, which may be long in coming.
    hand_on();
  }
}

// reader_ refers to *stream_, so stream_ must be declared before it.
MessageStream::MessageStream(SessionPtr session, quic::StreamPtr stream)
    : session_(std::move(session)), stream_(std::move(stream)), reader_(*stream_) {}

// Gives up both directions of this stream with one code; the connection and its other requests go
// on.
void MessageStream::Abort(const Error& error) {
  stream_->CancelWrite(ApplicationCode(error));
  stream_->CancelRead(ApplicationCode(error));
}

void MessageStream::Abort() {
  Abort(tunnel_ ? Error(kErrConnect) : Error(kErrInternal));
  stream_->Close();
}

Status MessageStream::WriteHeaders(const std::vector<Field>& fields) {
  if (NamesConnect(fields)) tunnel_ = true;
  return session_->WriteHeaders(*stream_, fields);
}

// Gives the first HEADERS frame, skipping unknown frames before it. A stream that ends earlier is
// an incomplete request, and DATA before the head is a fault.
Result<std::vector<Field>> MessageStream::ReadHeaders() {
  for (;;) {
    auto header = TRY(reader_.Next());
    if (!header) return Fail(kErrRequestIncomplete);
    switch (header->type) {
      case kHeaders: {
        // Checked on the announced length, before the payload is read into memory. The decoded
        // size is held to the same limit by the QPACK decoder.
        if (header->length > session_->settings().max_field_section_size) {
          return Fail(kErrExcessiveLoad);
        }
        const Bytes payload = TRY(reader_.ReadWholePayload());
        std::vector<Field> fields =
            TRY(session_->DecodeHeaders(static_cast<uint64_t>(stream_->id()), payload));
        if (NamesConnect(fields)) tunnel_ = true;
        return fields;
      }
      case kData:
        return Fail(kErrFrameUnexpected);
      default:
        if (ForbiddenOnRequestStream(header->type)) return Fail(kErrFrameUnexpected);
        TRY(reader_.SkipPayload());
    }
  }
}

// Gives body bytes across DATA frames and reports the end as kErrEof. An empty DATA frame does not
// show as a read of 0, since the loop goes straight on to the next frame.
Result<size_t> MessageStream::Read(MutableBytes buffer) {
  for (;;) {
    if (in_data_ && reader_.payload_left() > 0) {
      const size_t read = TRY(reader_.ReadPayload(buffer));
      content_read_ += read;
      // Noticed with the read that goes too far, without waiting for the end of the stream.
      if (expected_length_ && content_read_ > *expected_length_) return Fail(kErrMessage);
      return read;
    }
    in_data_ = false;
    auto header = TRY(reader_.Next());
    if (!header) {
      // A body that ends short must not look complete: with 10 bytes announced and 7 read, the
      // result is kErrMessage and not kErrEof.
      if (expected_length_ && content_read_ != *expected_length_) return Fail(kErrMessage);
      return Fail(kErrEof);
    }
    switch (header->type) {
      case kData:
        if (trailers_seen_) return Fail(kErrFrameUnexpected);
        in_data_ = true;
        break;
      case kHeaders: {
        if (trailers_seen_) return Fail(kErrFrameUnexpected);
        trailers_seen_ = true;
        const Bytes payload = TRY(reader_.ReadWholePayload());
        // The fields are dropped, but the section is still decoded so that faults show and the
        // peer gets its acknowledgement.
        TRY(session_->DecodeHeaders(static_cast<uint64_t>(stream_->id()), payload));
        break;
      }
      default:
        if (ForbiddenOnRequestStream(header->type)) return Fail(kErrFrameUnexpected);
        TRY(reader_.SkipPayload());
    }
  }
}

// 150,000 bytes go out as frames of 65,536, 65,536 and 18,928. Empty input writes no frame. After
// a failure, earlier frames may already have been written.
Status MessageStream::Write(ByteView bytes) {
  // Frames of bounded size, so that the peer may read them as they come.
  constexpr size_t kMaxDataFrame = 64 << 10;
  while (!bytes.empty()) {
    const ByteView part = bytes.first(std::min(bytes.size(), kMaxDataFrame));
    Bytes header;
    WriteFrameHeader(header, kData, part.size());
    const ByteView parts[] = {header, part};
    TRY(stream_->WriteParts(parts));
    bytes = bytes.subspan(part.size());
  }
  return {};
}

}  // namespace kestrune::http3
