#include "core/wire/mux/smux.h"

namespace kestrune::mux {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxFrameSize = 32768;
constexpr size_t kReceiveBuffer = 4 << 20;

enum Command : uint8_t { kSyn = 0, kFin = 1, kPush = 2, kNop = 3 };

class Smux final : public Session {
 public:
  Smux(StreamPtr carrier, bool client) : Session(std::move(carrier), {}), client_(client) {
    input_limit_ = kReceiveBuffer;
  }
  static SessionPtr New(StreamPtr carrier, bool client) {
    return Start(std::make_shared<Smux>(std::move(carrier), client));
  }

  Result<StreamPtr> OpenStream() override {
    const std::lock_guard lock(mutex_);
    TRY(CheckOpenable());
    auto stream = std::make_shared<StreamState>();
    stream->id = last_id_ += 2;
    SendFrame(kSyn, stream->id);
    return AddOpened(std::move(stream));
  }

 private:
  Status Receive(BufferedConn& carrier) override {
    const ByteView header = TRY(carrier.Peek(kHeaderSize));
    const uint8_t command = header[1];
    const size_t length = LoadLittleEndian<uint16_t>(header.subspan(2));
    const uint32_t id = LoadLittleEndian<uint32_t>(header.subspan(4));
    if (header[0] != kVersion || command > kNop || (command != kPush && length != 0)) {
      return Fail("smux: invalid protocol");
    }
    const ByteView frame = TRY(carrier.Peek(kHeaderSize + length));
    Handle(Command(command), id, frame.subspan(kHeaderSize));
    carrier.Discard(frame.size());
    return {};
  }

  void Handle(Command command, uint32_t id, ByteView data) {
    const std::lock_guard lock(mutex_);
    StreamState* const stream = Find(id);
    if (stream == nullptr) {
      if (command != kSyn) return;
      auto opened = std::make_shared<StreamState>();
      opened->id = id;
      if (client_ || !AddIncoming(std::move(opened))) SendFrame(kFin, id);
    } else if (command == kPush) {
      Deliver(*stream, data);
    } else if (command == kFin) {
      EndInput(*stream, kErrEof);
      EndOutput(*stream, kErrBrokenPipe);
    }
  }

  size_t SendData(StreamState& stream, ByteView data) override {
    data = data.first(std::min(data.size(), kMaxFrameSize));
    SendFrame(kPush, stream.id, data);
    return data.size();
  }

  void OnClosed(StreamState& stream) override {
    SendFrame(kFin, stream.id);
    Forget(stream.id);
  }

  bool HasRoomForStream() const override { return client_ && last_id_ < UINT32_MAX; }

  void SendFrame(Command command, uint32_t id, ByteView data = {}) {
    std::array<uint8_t, kHeaderSize> header = {kVersion, command};
    StoreLittleEndian<uint16_t>(MutableBytes(header).subspan(2), data.size());
    StoreLittleEndian<uint32_t>(MutableBytes(header).subspan(4), id);
    Send({header, data});
  }

  const bool client_;
  uint32_t last_id_ = 1;
};

}  // namespace

SessionPtr NewSmuxClient(StreamPtr carrier) { return Smux::New(std::move(carrier), true); }
SessionPtr NewSmuxServer(StreamPtr carrier) { return Smux::New(std::move(carrier), false); }

}  // namespace kestrune::mux
