#include "core/Corvane/transport/vmess/mux_server.h"

#include "core/Corvane/transport/vmess/packet_encodings.h"

namespace kestrune::vmess {
namespace {

constexpr size_t kReceiveBuffer = 4 << 20;
constexpr size_t kMaxFrameData = 16 << 10;

// A UDP sub-connection reads and writes whole frames, which the XUDP codec then takes apart.
struct SubState final : mux::StreamState {
  NetAddr destination;
  bool udp = false;
};

class SubStream final : public mux::SessionStream {
 public:
  using SessionStream::SessionStream;
  const SubState& sub() const { return static_cast<const SubState&>(*state_); }
};

class MuxSession final : public mux::Session {
 public:
  explicit MuxSession(StreamPtr carrier) : Session(std::move(carrier), {}) {
    input_limit_ = kReceiveBuffer;
  }
  static mux::SessionPtr New(StreamPtr carrier) {
    return Start(std::make_shared<MuxSession>(std::move(carrier)));
  }

 private:
  Status Receive(BufferedConn& carrier) override {
    for (size_t size; (size = MuxHeaderSize(carrier.PeekBuffered())) > carrier.Buffered();) {
      TRY(carrier.Peek(size));
    }
    ByteReader reader(carrier.PeekBuffered());
    const MuxHeader header = TRY(ReadMuxHeader(reader));
    const size_t header_size = carrier.Buffered() - reader.remaining();
    const ByteView frame = TRY(carrier.Peek(header_size + header.data_size.value_or(0)));
    if (header.status != MuxStatus::kKeepAlive) Handle(header, frame, frame.subspan(header_size));
    carrier.Discard(frame.size());
    return {};
  }

  void Handle(const MuxHeader& header, ByteView frame, ByteView data) {
    const std::lock_guard lock(mutex_);
    if (header.status == MuxStatus::kNew) {
      End(header.id);
      auto opened = std::make_shared<SubState>();
      opened->id = header.id;
      opened->destination = header.address;
      opened->udp = header.udp;
      AddIncoming(std::move(opened));
    }
    if (auto* sub = static_cast<SubState*>(Find(header.id))) {
      Deliver(*sub, sub->udp ? frame : data);
      if (header.status == MuxStatus::kEnd) End(header.id, header.error);
    } else if (header.status != MuxStatus::kEnd) {
      SendFrame({uint16_t(header.id), MuxStatus::kEnd});
    }
  }

  // A client's End by an error reads as a reset, which the relay passes on as a failure.
  void End(uint16_t id, bool error = false) {
    mux::StreamState* const sub = Find(id);
    if (sub == nullptr) return;
    EndInput(*sub, error ? kErrConnectionReset : kErrEof);
    EndOutput(*sub, kErrBrokenPipe);
    Forget(id);
  }

  size_t SendData(mux::StreamState& sub, ByteView data) override {
    if (static_cast<SubState&>(sub).udp) {
      Send({data});
    } else {
      data = data.first(std::min(data.size(), kMaxFrameData));
      SendFrame({.id = uint16_t(sub.id), .data_size = data.size()}, data);
    }
    return data.size();
  }

  void OnClosed(mux::StreamState& sub) override {
    SendFrame({uint16_t(sub.id), MuxStatus::kEnd});
    Forget(sub.id);
  }
  // As a relay does whose destination was reset: the client's program takes what came for no
  // whole either.
  void OnAborted(mux::StreamState& sub) override {
    SendFrame({.id = uint16_t(sub.id), .status = MuxStatus::kEnd, .error = true});
    Forget(sub.id);
  }

  StreamPtr Wrap(mux::StreamStatePtr state) override {
    return std::make_shared<SubStream>(shared_from_this(), std::move(state));
  }

  void SendFrame(const MuxHeader& header, ByteView data = {}) {
    ByteWriter out;
    if (WriteMuxHeader(out, header)) Send({out.view(), data});
  }
};

}  // namespace

MuxServer::MuxServer(StreamPtr carrier) : session_(MuxSession::New(std::move(carrier))) {}

Result<Request> MuxServer::Accept() {
  const StreamPtr stream = TRY(session_->AcceptStream());
  const SubState& sub = static_cast<SubStream&>(*stream).sub();
  if (!sub.udp) return Request{{}, Command::kTcp, sub.destination, stream};
  return Request{{}, Command::kUdp, sub.destination, stream, NewXudpServer(stream, sub.id)};
}

}  // namespace kestrune::vmess
