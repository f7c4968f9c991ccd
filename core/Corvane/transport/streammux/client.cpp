#include "core/Corvane/transport/streammux/client.h"

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/retried_stream.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/http2_tunnel.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"

namespace kestrune::streammux {
namespace {

constexpr int kDefaultMinStreams = 8;

mux::PoolLimits SettleLimits(const ClientOptions& options) {
  // The rate belongs to a connection, so there can be only one.
  if (options.brutal.enabled) return {.max_connections = 1};
  mux::PoolLimits limits = options.limits;
  if (limits.max_connections == 0 && limits.max_streams == 0) {
    limits.min_streams = kDefaultMinStreams;
  }
  return limits;
}

Bytes Preface(const ClientOptions& options) {
  ByteWriter preface;
  preface.U8(options.padding ? 1 : 0).U8(uint8_t(options.protocol));
  if (options.padding) preface.U8(1).Prefixed(2, Bytes(RandomPaddingSize()));
  return preface.Take();
}

Failure RemoteError(BufferedConn& in) {
  const Result<std::string> text = PeekText(in, 1);
  return text ? Fail("remote error: {}", *text) : Fail(text.error());
}

Result<size_t> PeekStatus(BufferedConn& in) {
  if (TRY(in.Peek(1))[0] != kSuccess) return RemoteError(in);
  return 1;
}

Result<StreamPtr> Open(const ClientOptions& options, mux::Session& session, uint16_t flags,
                       const NetAddr& destination) {
  ByteWriter request;
  TRY(socks5::WriteAddr(request.U16(flags), destination));
  StreamPtr stream;
  if (options.protocol == Protocol::kH2mux) {
    http::Http2StreamPtr tunnel = TRY(static_cast<http::Http2Session&>(session).OpenRequest(
        {.method = "CONNECT", .target = "localhost", .host = "localhost"}));
    stream = http::AsTunnel(std::move(tunnel));
  } else {
    stream = TRY(session.OpenStream());
  }
  return WithPreamble(std::move(stream), {FixedPreamble(request.Take()), PeekStatus, true});
}

Status AgreeOnRate(const ClientOptions& options, const Context& ctx, mux::Session& session,
                   Stream& conn) {
  StreamPtr exchange = TRY(Open(options, session, 0, NetAddr::FromHost(kBrutalExchange, 0)));
  BufferedConn stream(std::move(exchange));
  const uint64_t peer_rate = TRY(SetupContextForConn(ctx, stream, [&]() -> Result<uint64_t> {
    TRY(stream.Write(ByteWriter().U64(options.brutal.receive_rate).view()));
    if (TRY(stream.Peek(1))[0] == 0) return RemoteError(stream);  // here 1 means success
    const ByteView answer = TRY(stream.Peek(9));
    return LoadBigEndian<uint64_t>(answer.subspan(1));
  }));
  const Status applied = ApplySendRate(conn, std::min(options.brutal.send_rate, peer_rate));
  if (!applied) log::Debugln("failed to enable TCP Brutal at client: {}", applied.error());
  return {};
}

Result<mux::SessionPtr> NewSession(const ClientOptions& options, const Client::Connect& connect,
                                   const Context& ctx) {
  StreamPtr conn = TRY(connect(ctx, NetAddr::FromHost(kMarker, kMarkerPort)));
  conn = WithPreamble(std::move(conn), {FixedPreamble(Preface(options))});
  if (options.padding) conn = WithPadding(std::move(conn));
  const mux::SessionPtr session =
      options.protocol == Protocol::kSmux ? mux::NewSmuxClient(conn)
      : options.protocol == Protocol::kYamux
          ? mux::NewYamuxClient(conn)
          : http::Http2Session::NewClient(conn,
                                          {.liveness = {.ping_after = 30s}, .reset_is_end = true});
  if (options.brutal.enabled) TRY(AgreeOnRate(options, ctx, *session, *conn), "brutal exchange");
  return session;
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Fail("unknown protocol: {}", name);
}

Client::Client(const ClientOptions& options, Connect connect)
    : options_(options),
      pool_(std::make_shared<mux::Pool>(
          SettleLimits(options), [options, connect = std::move(connect)](const Context& ctx) {
            return NewSession(options, connect, ctx);
          })) {}

Result<StreamPtr> Client::OpenStream(const Context& ctx, uint16_t flags,
                                     const NetAddr& destination) {
  const auto open = [options = options_, flags, destination](mux::Session& session) {
    return Open(options, session, flags, destination);
  };
  StreamPtr stream = TRY(pool_->OpenStream(ctx, open));
  if (options_.protocol == Protocol::kSmux) return stream;
  // A server that goes away refuses, unseen, the streams that it had not begun to take: HTTP/2
  // says so, and yamux resets them before it has answered them. Such a stream goes again. smux
  // answers no stream, and cannot tell. The pool bounds the dial of another connection.
  auto reopen = [pool = std::weak_ptr(pool_), open]() -> Result<StreamPtr> {
    const std::shared_ptr<mux::Pool> sessions = pool.lock();
    if (!sessions) return Fail(kErrClosed);
    return sessions->OpenStream(Context(), open);
  };
  const auto refused = [](const StreamPtr&, const Error& error) {
    return error.Is(http::kErrStreamRefused) || error.Is(mux::kErrStreamRefused);
  };
  return NewRetriedStream(std::move(stream), std::move(reopen), refused);
}

Result<StreamPtr> Client::DialContext(const Context& ctx, const NetAddr& destination) {
  return OpenStream(ctx, 0, destination);
}

Result<PacketStreamPtr> Client::ListenPacket(const Context& ctx, const NetAddr& first_destination) {
  return NewAddressedPackets(TRY(OpenStream(ctx, kUdp | kAddressed, first_destination)));
}

}  // namespace kestrune::streammux
