#include "core/Corvane/transport/gun/gun.h"

#include "base/text.h"
#include "core/runtime/retried_stream.h"
#include "core/wire/framing/framed_stream.h"
#include "core/wire/framing/varint.h"
#include "core/wire/http/http2_tunnel.h"

namespace kestrune::gun {
namespace {

constexpr std::string_view kContentType = "application/grpc";
constexpr size_t kPrefixSize = 5;      // compression flag and message length
constexpr uint8_t kBytesField = 0x0a;  // Protocol Buffers field 1, length-delimited

class Conn final : public FramedStream {
 public:
  explicit Conn(StreamPtr body) : FramedStream(body), body_(std::move(body)) {}

  Status Write(ByteView bytes) override {
    while (!bytes.empty()) {
      const ByteView payload = bytes.first(std::min(bytes.size(), kBatchSize));
      ByteWriter field;
      WriteVarint(field.U8(kBytesField), payload.size());
      ByteWriter header;
      header.U8(0).U32(field.size() + payload.size()).Put(field.view());
      TRY(kestrune::WriteParts(*inner_, {header.view(), payload}));
      bytes = bytes.subspan(payload.size());
    }
    return {};
  }

  // The messages tell nothing of the call's end, which its stream tells: a call that broke is
  // reset.
  void Abort() override { inner_->Abort(); }

 private:
  // A message is any number of fields; peers that batch their writes send several.
  Result<size_t> NextFrame(MutableBytes) override {
    if (message_left_ == 0) {
      const Result<MutableBytes> prefix = Need(kPrefixSize);
      if (!prefix) {
        const bool short_prefix = prefix.error().Is(kErrUnexpectedEof) && inner_->Buffered() > 0;
        return Fail(short_prefix && CallEnded() ? kErrEof : prefix.error());
      }
      message_left_ = LoadBigEndian<uint32_t>(prefix->subspan(1));
      Expect(kPrefixSize);
      return 0;
    }
    for (size_t header = 2; header <= message_left_; ++header) {
      const Result<MutableBytes> bytes = Need(header);
      if (!bytes) return Fail(bytes.error().Is(kErrEof) ? kErrUnexpectedEof : bytes.error());
      ByteReader reader(bytes->subspan(1));
      const Result<uint64_t> size = ReadVarint(reader);
      if (!size && size.error().Is(kErrUnexpectedEof)) continue;
      if (!size || *size > message_left_ - header) break;
      message_left_ -= header + *size;
      Expect(header, *size);
      return 0;
    }
    return Fail("invalid length");
  }

  // Whether the call beneath came to its end, and was not cut with its connection. A call that its
  // peer ends within a prefix ends as one that ended after the message before it. The call has
  // nothing more to give, so its end is read again.
  bool CallEnded() {
    std::array<uint8_t, 1> none;
    const Result<size_t> read = body_->Read(none);
    return !read && read.error().Is(kErrEof);
  }

  const StreamPtr body_;
  uint32_t message_left_ = 0;
};

mux::PoolLimits SettleLimits(mux::PoolLimits limits) {
  if (limits.max_connections == 0 && limits.min_streams == 0 && limits.max_streams == 0) {
    limits.max_connections = 1;
  }
  if (limits.max_connections <= 0) limits.min_streams = 0;
  return limits;
}

}  // namespace

std::string ServiceNameToPath(std::string_view name) {
  return name.starts_with('/') ? std::string(name) : fmt::format("/{}/Tun", name);
}

StreamPtr NewConn(StreamPtr body) { return std::make_shared<Conn>(std::move(body)); }

struct Client::Calls {
  Calls(http::RequestHead request, mux::PoolLimits limits, mux::Pool::Dial dial)
      : request(std::move(request)), pool(limits, std::move(dial)) {}

  Result<StreamPtr> Open(const Context& ctx) {
    return pool.OpenStream(ctx, [this](mux::Session& session) -> Result<StreamPtr> {
      http::Http2StreamPtr call =
          TRY(static_cast<http::Http2Session&>(session).OpenRequest(request));
      return http::AsTunnel(std::move(call));
    });
  }

  const http::RequestHead request;
  mux::Pool pool;
  // A call that goes again after the client has closed would leave a connection nobody closes.
  std::atomic<bool> closed = false;
};

Client::Client(const Config& config, Connect connect)
    : calls_(std::make_shared<Calls>(
          http::RequestHead{
              .method = "POST",
              .target = ServiceNameToPath(config.service_name.empty() ? "GunService"
                                                                      : config.service_name),
              .host = config.host,
              .headers = {{"Content-Type", std::string(kContentType)},
                          {"User-Agent",
                           config.user_agent.empty() ? "grpc-go/1.36.0" : config.user_agent}}},
          SettleLimits(config.limits),
          [connect = std::move(connect),
           ping_after = config.ping_interval](const Context& ctx) -> Result<mux::SessionPtr> {
            StreamPtr conn = TRY(connect(ctx));
            return http::Http2Session::NewClient(std::move(conn), {.liveness = {ping_after}});
          })) {}

Result<StreamPtr> Client::Dial(const Context& ctx) {
  StreamPtr call = TRY(calls_->Open(ctx));
  // HTTP/2 has a server that goes away refuse, unseen, the calls that it had not begun to take,
  // and lets such a call go again. The pool bounds the dial of another connection.
  auto reopen = [calls = calls_]() -> Result<StreamPtr> {
    if (calls->closed) return Fail(kErrClosed);
    return calls->Open(Context());
  };
  const auto refused = [](const StreamPtr&, const Error& error) {
    return error.Is(http::kErrStreamRefused);
  };
  return NewConn(NewRetriedStream(std::move(call), std::move(reopen), refused));
}

void Client::Close() {
  calls_->closed = true;
  calls_->pool.Close();
}

bool IsCall(const http::RequestHead& request, std::string_view path) {
  return request.method == "POST" && Cut(request.target, "?").before == path &&
         request.headers.Get("Content-Type").starts_with(kContentType);
}

Result<StreamPtr> Accept(http::Http2StreamPtr call) {
  TRY(call->WriteResponse(
      {.headers = {{"Content-Type", std::string(kContentType)}, {"TE", "trailers"}}}));
  return NewConn(std::move(call));
}

}  // namespace kestrune::gun
