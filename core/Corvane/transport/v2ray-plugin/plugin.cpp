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

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(write_mutex_);
    Buffer out(bytes.size() + 1024);
    out.Truncate(0);
    if (!std::exchange(opened_, true)) {
      // The plugin's server takes no notice of the destination.
      TRY(AddFrame(out, {0, MuxStatus::kNew, AddrPort{IpAddr::LoopbackV4(), 0}}));
    }
    while (!bytes.empty()) {
      const size_t size = std::min(bytes.size(), kMaxFrameData);
      TRY(AddFrame(out, {.data_size = size}, bytes.first(size)));
      bytes = bytes.subspan(size);
    }
    return inner_->Write(out);
  }

  Status CloseWrite() override { return Fail(kErrUnsupported); }

  void Close() override {
    Buffer end;
    if (std::unique_lock lock(write_mutex_, std::try_to_lock);
        lock && std::exchange(opened_, false) && AddFrame(end, {0, MuxStatus::kEnd})) {
      inner_->SetWriteDeadline(After(kFarewellTime));
      (void)inner_->Write(end);
    }
    inner_->Close();
  }

 private:
  Result<size_t> NextFrame(MutableBytes) override {
    ByteView bytes;
    for (size_t size; (size = vmess::MuxHeaderSize(bytes)) > bytes.size();) bytes = TRY(Need(size));
    ByteReader reader(bytes);
    const MuxHeader header = TRY(vmess::ReadMuxHeader(reader));
    const size_t size = header.data_size.value_or(0);
    const bool wanted = header.status != MuxStatus::kKeepAlive;
    Expect(bytes.size(), wanted ? size : 0, wanted ? 0 : size);
    if (header.status == MuxStatus::kEnd) ExpectEnd();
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
