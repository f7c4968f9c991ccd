#include "core/Corvane/transport/streammux/protocol.h"

#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/socket.h"
#include "core/wire/framing/framed_stream.h"
#include "core/wire/framing/packets_over_stream.h"
#include "core/wire/framing/varint.h"
#include "platform/random.h"
#include "platform/send_rate.h"

namespace kestrune::streammux {
namespace {

constexpr int kPaddedRecords = 16;
constexpr uint64_t kLowestRate = 65536;
constexpr size_t kMaxTextSize = 4096;

class PaddedStream final : public FramedStream {
 public:
  explicit PaddedStream(StreamPtr conn) : FramedStream(std::move(conn)) {}

  Status Write(ByteView bytes) override {
    for (; written_ < kPaddedRecords && !bytes.empty(); ++written_) {
      const size_t size = std::min<size_t>(bytes.size(), UINT16_MAX);
      const size_t padding = RandomPaddingSize();
      TRY(inner_->Write(
          ByteWriter().U16(size).U16(padding).Put(bytes.first(size)).Zeros(padding).view()));
      bytes = bytes.subspan(size);
    }
    return bytes.empty() ? Status() : inner_->Write(bytes);
  }

 private:
  Result<size_t> NextFrame(MutableBytes) override {
    if (read_ == kPaddedRecords) {
      Expect(0, kUnframed);
      return 0;
    }
    const ByteView header = TRY(Need(4));
    ++read_;
    Expect(4, LoadBigEndian<uint16_t>(header), LoadBigEndian<uint16_t>(header.subspan(2)));
    return 0;
  }

  int read_ = 0;
  int written_ = 0;
};

class AddressedPackets final : public PacketsOverStream {
 public:
  explicit AddressedPackets(StreamPtr stream) : PacketsOverStream(std::move(stream)) {}

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    NetAddr peer = TRY(socks5::ReadAddr(reader));
    const ByteView payload = TRY(reader.Prefixed(2));
    return Packet{Buffer::CopyOf(payload), std::move(peer)};
  }

  Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr& to) override {
    TRY(socks5::WriteAddr(header, to));
    header.U16(size);
    return {};
  }
};

}  // namespace

Status ApplySendRate(Stream& conn, uint64_t rate) {
  if (rate < kLowestRate) return Fail("brutal: invalid rate {}", rate);
  const SocketStream* socket = FindUpstream<SocketStream>(conn);
  if (socket == nullptr) return Fail("brutal: the connection has no socket of its own");
  return platform::SetFixedSendRate(socket->handle(), rate);
}

void WriteText(ByteWriter& out, std::string_view text) { WriteVarint(out, text.size()).Put(text); }

Result<std::string> PeekText(BufferedConn& in, size_t offset) {
  for (size_t start = offset + 1;; ++start) {
    ByteReader reader(TRY(in.Peek(start)).subspan(offset));
    const Result<uint64_t> size = ReadVarint(reader);
    if (!size && size.error().Is(kErrUnexpectedEof)) continue;
    if (!size) return Fail(size.error());
    const size_t shown = std::min<uint64_t>(*size, kMaxTextSize);
    const ByteView text = TRY(in.Peek(start + shown)).subspan(start);
    return std::string(AsText(text));
  }
}

size_t RandomPaddingSize() { return platform::RandomBetween(256, 767); }

StreamPtr WithPadding(StreamPtr conn) { return std::make_shared<PaddedStream>(std::move(conn)); }

PacketStreamPtr NewAddressedPackets(StreamPtr stream) {
  return std::make_shared<AddressedPackets>(std::move(stream));
}

}  // namespace kestrune::streammux
