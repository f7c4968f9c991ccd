#include "core/Corvane/transport/sudoku/multiplex/session.h"

#include "base/text.h"
#include "core/runtime/task.h"

namespace kestrune::sudoku {
namespace {

constexpr size_t kHeaderSize = 9;
constexpr Duration kKeepAlive = 15s;
constexpr Duration kKeepAliveCheck = 1s;
enum : uint8_t { kOpen = 1, kData = 2, kClose = 3, kReset = 4 };

struct MuxStreamState final : mux::StreamState {
  Bytes open_payload;
  size_t queued = 0;
};

class MuxStream final : public mux::SessionStream {
 public:
  using SessionStream::SessionStream;
  ByteView payload() const { return static_cast<const MuxStreamState&>(*state_).open_payload; }
};

}  // namespace

MuxSession::MuxSession(StreamPtr carrier, bool client)
    : Session(std::move(carrier), {}), client_(client) {}

std::shared_ptr<MuxSession> MuxSession::NewClient(StreamPtr carrier) {
  return KeepAlive(Start(std::make_shared<MuxSession>(std::move(carrier), true)));
}

std::shared_ptr<MuxSession> MuxSession::NewServer(StreamPtr carrier) {
  return KeepAlive(Start(std::make_shared<MuxSession>(std::move(carrier), false)));
}

// A frame goes out whenever nothing has for a while. Nobody answers it, and a silent peer is no
// reason to end. The task ends with the session, not at its next look.
std::shared_ptr<MuxSession> MuxSession::KeepAlive(std::shared_ptr<MuxSession> session) {
  (void)Spawn([weak = std::weak_ptr<MuxSession>(session), ctx = session->ended_.context()] {
    while (Sleep(ctx, kKeepAliveCheck)) {
      const auto session = weak.lock();
      if (!session || session->IsClosed()) return;
      const std::lock_guard lock(session->mutex_);
      if (Now() - session->last_sent_ >= kKeepAlive) session->SendFrame(kData, 0);
    }
  });
  return session;
}

Result<StreamPtr> MuxSession::OpenStreamWith(ByteView payload) {
  if (payload.size() > kMuxMaxPayload) return Fail("mux payload too large: {}", payload.size());
  const std::lock_guard lock(mutex_);
  TRY(CheckOpenable());
  auto state = std::make_shared<MuxStreamState>();
  if (++next_id_ == 0) next_id_ = 1;
  state->id = next_id_;
  SendFrame(kOpen, state->id, payload);
  return AddOpened(std::move(state));
}

ByteView MuxSession::OpenPayload(const Stream& stream) {
  const auto* opened = dynamic_cast<const MuxStream*>(&stream);
  return opened != nullptr ? opened->payload() : ByteView();
}

Status MuxSession::Receive(BufferedConn& carrier) {
  const ByteView header = TRY(carrier.Peek(kHeaderSize));
  const uint8_t type = header[0];
  const uint32_t id = LoadBigEndian<uint32_t>(header.subspan(1));
  const size_t length = LoadBigEndian<uint32_t>(header.subspan(5));
  if (length > kMuxMaxPayload) return Fail("invalid mux frame length: {}", length);
  if (type < kOpen || type > kReset) return Fail("unknown mux frame type: {}", type);
  const ByteView frame = TRY(carrier.Peek(kHeaderSize + length));
  Handle(type, id, frame.subspan(kHeaderSize));
  carrier.Discard(frame.size());
  return {};
}

void MuxSession::Handle(uint8_t type, uint32_t id, ByteView payload) {
  const std::lock_guard lock(mutex_);
  auto* stream = static_cast<MuxStreamState*>(Find(id));
  switch (type) {
    case kOpen: {
      if (client_) return SendReset(id, "unexpected open");
      if (id == 0) return SendReset(0, "invalid stream id");
      if (stream != nullptr) return SendReset(id, "stream already exists");
      auto opened = std::make_shared<MuxStreamState>();
      opened->id = id;
      opened->open_payload.assign(payload.begin(), payload.end());
      if (!AddIncoming(std::move(opened))) SendReset(id, "stream refused");
      return;
    }
    case kData:
      if (stream == nullptr || payload.empty() || stream->input_end) return;
      if (stream->queued + payload.size() > kMuxMaxQueued) {
        const Error full("mux receive queue full");
        EndInput(*stream, full);
        EndOutput(*stream, full);
        SendReset(id, full.text());
        Forget(id);
        return;
      }
      stream->queued += payload.size();
      Deliver(*stream, payload);
      return;
    case kClose:
      if (stream == nullptr) return;
      EndInput(*stream, kErrEof);
      if (stream->output_end) Forget(id);
      return;
    case kReset: {
      if (stream == nullptr) return;
      // Told by its reason, and taken, as a socket's reset is, for no orderly end.
      std::string_view reason = Trim(AsText(payload), " \t\r\n");
      const Error error(kErrConnectionReset, std::string(reason.empty() ? "reset" : reason));
      EndInput(*stream, error);
      EndOutput(*stream, error);
      Forget(id);
      return;
    }
  }
}

size_t MuxSession::SendData(mux::StreamState& stream, ByteView data) {
  data = data.first(std::min(data.size(), kMuxMaxData));
  SendFrame(kData, stream.id, data);
  return data.size();
}

bool MuxSession::SendEnd(mux::StreamState& stream) {
  SendFrame(kClose, stream.id);
  if (stream.input_end) Forget(stream.id);
  return true;
}

void MuxSession::OnConsumed(mux::StreamState& stream, size_t count) {
  auto& state = static_cast<MuxStreamState&>(stream);
  state.queued -= std::min(state.queued, count);
}

void MuxSession::OnClosed(mux::StreamState& stream) {
  if (!stream.output_end) SendFrame(kClose, stream.id);
  Forget(stream.id);
}

// As a relay's stream is whose other side was reset: the peer takes what came for no whole.
void MuxSession::OnAborted(mux::StreamState& stream) {
  SendReset(stream.id, {});
  Forget(stream.id);
}

StreamPtr MuxSession::Wrap(mux::StreamStatePtr state) {
  return std::make_shared<MuxStream>(shared_from_this(), std::move(state));
}

void MuxSession::SendFrame(uint8_t type, uint32_t id, ByteView payload) {
  std::array<uint8_t, kHeaderSize> header{type};
  StoreBigEndian<uint32_t>(MutableBytes(header).subspan(1), id);
  StoreBigEndian<uint32_t>(MutableBytes(header).subspan(5), uint32_t(payload.size()));
  Send({header, payload});
  last_sent_ = Now();
}

void MuxSession::SendReset(uint32_t id, std::string_view reason) {
  SendFrame(kReset, id, AsBytes(reason.empty() ? "reset" : reason));
  SendFrame(kClose, id);
}

}  // namespace kestrune::sudoku
