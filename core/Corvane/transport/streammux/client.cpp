#include "core/Corvane/transport/streammux/client.h"

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/addr.h"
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

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Fail("unknown protocol: {}", name);
}

Client::Client(const ClientOptions& options, Connect connect)
    : options_(options),
      connect_(std::move(connect)),
      pool_(SettleLimits(options), [this](const Context& ctx) { return NewSession(ctx); }) {}

Result<mux::SessionPtr> Client::NewSession(const Context& ctx) {
  StreamPtr conn = TRY(connect_(ctx, NetAddr::FromHost(kMarker, kMarkerPort)));
  conn = WithPreamble(std::move(conn), {FixedPreamble(Preface(options_))});
  if (options_.padding) conn = WithPadding(std::move(conn));
  const mux::SessionPtr session =
      options_.protocol == Protocol::kSmux ? mux::NewSmuxClient(conn)
      : options_.protocol == Protocol::kYamux
          ? mux::NewYamuxClient(conn)
          : http::Http2Session::NewClient(conn,
                                          {.liveness = {.ping_after = 30s}, .reset_is_end = true});
  if (options_.brutal.enabled) TRY(AgreeOnRate(ctx, *session, *conn), "brutal exchange");
  return session;
}

Result<StreamPtr> Client::Open(mux::Session& session, uint16_t flags,
                               const NetAddr& destination) const {
  ByteWriter request;
  TRY(socks5::WriteAddr(request.U16(flags), destination));
  StreamPtr stream;
  if (options_.protocol == Protocol::kH2mux) {
    http::Http2StreamPtr tunnel = TRY(static_cast<http::Http2Session&>(session).OpenRequest(
        {.method = "CONNECT", .target = "localhost", .host = "localhost"}));
    stream = http::AsTunnel(std::move(tunnel));
  } else {
    stream = TRY(session.OpenStream());
  }
  return WithPreamble(std::move(stream), {FixedPreamble(request.Take()), PeekStatus, true});
}

Status Client::AgreeOnRate(const Context& ctx, mux::Session& session, Stream& conn) const {
  StreamPtr exchange = TRY(Open(session, 0, NetAddr::FromHost(kBrutalExchange, 0)));
  BufferedConn stream(std::move(exchange));
  const uint64_t peer_rate = TRY(SetupContextForConn(ctx, stream, [&]() -> Result<uint64_t> {
    TRY(stream.Write(ByteWriter().U64(options_.brutal.receive_rate).view()));
    if (TRY(stream.Peek(1))[0] == 0) return RemoteError(stream);  // here 1 means success
    const ByteView answer = TRY(stream.Peek(9));
    return LoadBigEndian<uint64_t>(answer.subspan(1));
  }));
  const Status applied = ApplySendRate(conn, std::min(options_.brutal.send_rate, peer_rate));
  if (!applied) log::Debugln("failed to enable TCP Brutal at client: {}", applied.error());
  return {};
}

Result<StreamPtr> Client::DialContext(const Context& ctx, const NetAddr& destination) {
  return pool_.OpenStream(ctx, [&](mux::Session& s) { return Open(s, 0, destination); });
}

Result<PacketStreamPtr> Client::ListenPacket(const Context& ctx, const NetAddr& first_destination) {
  StreamPtr stream = TRY(pool_.OpenStream(
      ctx, [&](mux::Session& s) { return Open(s, kUdp | kAddressed, first_destination); }));
  return NewAddressedPackets(std::move(stream));
}

}  // namespace kestrune::streammux
