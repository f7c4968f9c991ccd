#include "core/Corvane/transport/v2ray-plugin/plugin.h"

#include "core/Corvane/transport/vmess/mux_frame.h"
#include "core/runtime/sync.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::v2ray_plugin {
namespace {

using vmess::MuxHeader;
using vmess::MuxStatus;

constexpr size_t kMaxFrameData = 16 << 10;
constexpr Duration kFarewellTime = 1s;

Status AddFrame(Buffer& out, const MuxHeader& header, ByteView data = {}) {
  ByteWriter writer;
  TRY(WriteMuxHeader(writer, header));
  out.Append(writer.view());
  out.Append(data);
  return {};
}

class Mux final : public FramedStream {
 public:
  explicit Mux(StreamPtr conn) : FramedStream(std::move(conn)) {}

  // The frames go to the websocket as parts, their data where it lies: gathered into one buffer
  // first, a relay's read of 256 KiB came to more than the largest pooled size, and the websocket
  // copies them into its frame all the same.
  Status Write(ByteView bytes) override {
    const std::lock_guard lock(write_mutex_);
    ByteWriter headers;
    if (!std::exchange(opened_, true)) {
      // The plugin's server takes no notice of the destination.
      TRY(vmess::WriteMuxHeader(headers, {0, MuxStatus::kNew, AddrPort{IpAddr::LoopbackV4(), 0}}));
    }
    std::vector<size_t> header_ends;
    for (size_t at = 0; at < bytes.size(); at += kMaxFrameData) {
      TRY(vmess::WriteMuxHeader(headers,
                                {.data_size = std::min(bytes.size() - at, kMaxFrameData)}));
      header_ends.push_back(headers.size());
    }
    std::vector<ByteView> parts;
    size_t header_start = 0;
    for (const size_t header_end : header_ends) {
      parts.push_back(headers.view().subspan(header_start, header_end - header_start));
      parts.push_back(bytes.first(std::min(bytes.size(), kMaxFrameData)));
      bytes = bytes.subspan(parts.back().size());
      header_start = header_end;
    }
    if (parts.empty()) parts.push_back(headers.view());
    return inner_->WriteParts(parts);
  }

  Status CloseWrite() override { return Fail(kErrUnsupported); }

  void Close() override { End(/*broke=*/false); }
  // As a relay does whose program's connection was reset: the server hands what came on for no
  // whole either.
  void Abort() override { End(/*broke=*/true); }

 private:
  // A write that holds the carrier leaves no room for the End frame: a sub-connection that broke
  // then breaks the carrier instead, so that the server still takes what came for no whole.
  void End(bool broke) {
    Buffer end;
    if (std::unique_lock lock(write_mutex_, std::try_to_lock);
        lock && std::exchange(opened_, false) &&
        AddFrame(end, {.id = 0, .status = MuxStatus::kEnd, .error = broke})) {
      inner_->SetWriteDeadline(After(kFarewellTime));
      (void)inner_->Write(end);
      inner_->Close();
    } else {
      broke ? inner_->Abort() : inner_->Close();
    }
  }

  Result<size_t> NextFrame(MutableBytes) override {
    ByteView bytes;
    // The server ends each sub-connection with an End frame: a carrier that ends first cut it.
    for (size_t size; (size = vmess::MuxHeaderSize(bytes)) > bytes.size();) {
      Result<MutableBytes> arrived = Need(size);
      if (!arrived) return Fail(arrived.error().Is(kErrEof) ? kErrUnexpectedEof : arrived.error());
      bytes = *arrived;
    }
    ByteReader reader(bytes);
    const MuxHeader header = TRY(vmess::ReadMuxHeader(reader));
    const size_t size = header.data_size.value_or(0);
    const bool wanted = header.status != MuxStatus::kKeepAlive;
    Expect(bytes.size(), wanted ? size : 0, wanted ? 0 : size);
    if (header.status == MuxStatus::kEnd) ExpectEnd(header.error ? kErrConnectionReset : kErrEof);
    return 0;
  }

  Mutex write_mutex_;
  bool opened_ = false;
};

}  // namespace

Result<StreamPtr> NewV2rayObfs(const Context& ctx, StreamPtr conn, const Option& option) {
  if (std::optional<carrier::TLSConfig> tls = option.tls) {
    tls->host = option.websocket.HostHeader();
    tls->next_protos = {"http/1.1"};
    conn = TRY(carrier::StreamTLSConn(ctx, std::move(conn), *tls));
  }
  conn = TRY(carrier::StreamWebsocketConn(ctx, std::move(conn), option.websocket));
  return option.mux ? NewMux(std::move(conn)) : conn;
}

StreamPtr NewMux(StreamPtr conn) { return std::make_shared<Mux>(std::move(conn)); }

}  // namespace kestrune::v2ray_plugin
