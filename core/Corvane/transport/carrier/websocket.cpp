#include "core/Corvane/transport/carrier/websocket.h"

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/transport/carrier/request.h"
#include "core/runtime/pipe_deadline.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/head_text.h"
#include "core/wire/websocket/conn.h"
#include "core/wire/websocket/upgrade.h"

namespace kestrune::carrier {
namespace {

constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key";
constexpr std::string_view kProtocolHeader = "Sec-WebSocket-Protocol";

Status CheckAccept(std::string_view accept, std::string_view key) {
  if (accept.size() != 28) return Fail("unexpected Sec-Websocket-Accept length: {}", accept.size());
  if (accept != websocket::GetWebSocketSecAccept(key)) {
    return Fail("unexpected Sec-Websocket-Accept");
  }
  return {};
}

Result<size_t> PeekAnswer(BufferedConn& in, std::string_view key) {
  const std::string_view text = TRY(http::PeekHeadText(in));
  const http::ResponseHead response = TRY(http::ParseResponseHead(text));
  TRY(websocket::CheckSwitched(response));
  // A switch that does not answer our key may come from a cache or a proxy that never spoke
  // WebSocket, and what it sends next is no frames.
  if (!key.empty()) TRY(CheckAccept(response.headers.Get("Sec-WebSocket-Accept"), key));
  return text.size();
}

Result<StreamPtr> Handshake(StreamPtr conn, const WebsocketConfig& config, ByteView early_data) {
  Result<Url> url = Url::Parse(config.path);
  if (!url) return Fail("parse url {} error: {}", config.path, url.error());
  if (!url->raw_path.starts_with('/')) url->raw_path.insert(0, "/");

  http::RequestHead request{.host = config.HostHeader(), .headers = config.headers};
  request.headers.Set("Connection", "Upgrade");
  request.headers.Set("Upgrade", "websocket");
  const std::string key = config.http_upgrade ? "" : websocket::NewKey();
  if (!key.empty()) {
    request.headers.Set("Sec-WebSocket-Version", "13");
    request.headers.Set(std::string(kKeyHeader), key);
  }
  const std::string early_text = Base64Encode(early_data, Base64::kRawUrl);
  if (config.early_data_header_name.empty()) {
    url->raw_path += early_text;
  } else if (!early_text.empty()) {
    request.headers.Set(config.early_data_header_name, early_text);
  }
  request.target = url->RequestUri();
  const Bytes text = TRY(FormatRequest(std::move(request)));
  TRY(conn->Write(text));

  if (config.http_upgrade && config.http_upgrade_fast_open) {
    return WithPreamble(std::move(conn), {.read = [](auto& in) { return PeekAnswer(in, ""); }});
  }
  const BufferedConnPtr buffered = NewBufferedConn(std::move(conn));
  buffered->Discard(TRY(PeekAnswer(*buffered, key)));
  if (config.http_upgrade) return buffered;
  return std::make_shared<websocket::Conn>(buffered, websocket::Side::kClient);
}

// The first write runs the handshake, both halves of it under the write deadline. Reads wait for
// it.
class EarlyDataConn final : public StreamLayer {
 public:
  EarlyDataConn(StreamPtr conn, WebsocketConfig config)
      : StreamLayer(std::move(conn)), config_(std::move(config)) {}

  Result<size_t> Read(MutableBytes buffer) override { return TRY(WaitForDial())->Read(buffer); }
  Status WaitReadable() override { return TRY(WaitForDial())->WaitReadable(); }

  Status Write(ByteView bytes) override {
    if (Stream* const stream = Dialled()) return stream->Write(bytes);
    const size_t early = std::min<uint64_t>(bytes.size(), config_.max_early_data);
    Result<StreamPtr> dialled = Handshake(inner_, config_, bytes.first(early));
    if (!dialled) {
      Close();
      return Fail("failed to dial WebSocket: {}", dialled.error());
    }
    {
      const std::lock_guard lock(mutex_);
      dialled_ = *dialled;
      inner_->SetReadDeadline(read_time_);
      changed_.NotifyAll();
    }
    return early == bytes.size() ? Status() : (*dialled)->Write(bytes.subspan(early));
  }

  Status CloseWrite() override {
    Stream* const stream = Dialled();
    return stream != nullptr ? stream->CloseWrite() : Fail(kErrUnsupported);
  }

  void Close() override { End()->Close(); }
  void Abort() override { End()->Abort(); }

  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    read_time_ = deadline;
    read_deadline_.Set(deadline, changed_);
    if (dialled_) inner_->SetReadDeadline(deadline);
  }

  void SetWriteDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    inner_->SetWriteDeadline(deadline);
    if (!dialled_) inner_->SetReadDeadline(deadline);
  }

  bool HandshakePending() const override { return Dialled() == nullptr; }

 private:
  Stream* Dialled() const {
    const std::lock_guard lock(mutex_);
    return dialled_.get();
  }

  // The stream to end: the WebSocket once it is dialled, else the connection beneath.
  StreamPtr End() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.NotifyAll();
    return dialled_ ? dialled_ : inner_;
  }

  Result<Stream*> WaitForDial() {
    std::unique_lock lock(mutex_);
    TRY(read_deadline_.Wait(lock, changed_, [&] { return dialled_ || closed_; }));
    if (!dialled_) return Fail(kErrClosed);
    return dialled_.get();
  }

  const WebsocketConfig config_;
  mutable std::mutex mutex_;
  Condition changed_;
  StreamPtr dialled_;
  bool closed_ = false;
  TimePoint read_time_ = kNoDeadline;
  PipeDeadline read_deadline_;
};

void TakeEarlyDataFromPath(WebsocketConfig& config) {
  Result<Url> url = Url::Parse(config.path);
  if (!url) return;
  Query query = url->ParseQuery();
  const Result<int64_t> size = ParseInt<int64_t>(query.Get("ed"));
  if (!size) return;
  query.Remove("ed");
  url->raw_query = query.Encode();
  config.path = url->ToString();
  config.max_early_data = *size;
  config.early_data_header_name = kProtocolHeader;
}

// Clients differ in their Base64 alphabet and padding. What is no Base64 names a real subprotocol.
Bytes DecodeEarlyData(std::string_view text) {
  const std::string url_safe = ReplaceAll(ReplaceAll(text, "+", "-"), "/", "_");
  return Base64Decode(ReplaceAll(url_safe, "=", ""), Base64::kRawUrl).value_or(Bytes());
}

}  // namespace

std::string WebsocketConfig::HostHeader() const {
  return headers.Get("Host").empty() ? host : std::string(headers.Get("Host"));
}

Result<StreamPtr> StreamWebsocketConn(const Context& ctx, StreamPtr conn, WebsocketConfig config) {
  TakeEarlyDataFromPath(config);
  if (config.max_early_data > 0) {
    return std::make_shared<EarlyDataConn>(std::move(conn), std::move(config));
  }
  return SetupContextForConn(ctx, *conn, [&] { return Handshake(conn, config, {}); });
}

Result<StreamPtr> StreamUpgradedWebsocketConn(StreamPtr conn, const http::RequestHead& request) {
  const bool bare =
      request.headers.Get("Upgrade") == "websocket" && request.headers.Get(kKeyHeader).empty();
  http::ResponseHead response = websocket::AcceptResponse(request);
  if (bare) response.headers.Remove("Sec-WebSocket-Accept");
  const Bytes text = TRY(http::Serialize(response));
  TRY(conn->Write(text), "flush response");
  if (!bare) conn = std::make_shared<websocket::Conn>(std::move(conn), websocket::Side::kServer);
  const Bytes early_data = DecodeEarlyData(request.headers.Get(kProtocolHeader));
  if (early_data.empty()) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), early_data);
}

}  // namespace kestrune::carrier
