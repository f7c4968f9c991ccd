#include "core/Corvane/transport/streammux/service.h"

#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/task.h"
#include "core/wire/framing/packets_over_stream.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"

namespace kestrune::streammux {
namespace {

constexpr Duration kRequestTimeout = 30s;
constexpr Duration kIdleTimeout = 30s;

struct Preface {
  Protocol protocol;
  bool padded = false;
};

Result<Preface> ReadPreface(Stream& conn) {
  const auto [version, protocol] = TRY(ReadArray<2>(conn));
  if (version > 1) return Fail("unsupported version: {}", version);
  if (Protocol(protocol) > Protocol::kH2mux) return Fail("unsupported protocol: {}", protocol);
  Preface preface{Protocol(protocol)};
  if (version == 1) preface.padded = TRY(ReadU8(conn)) != 0;
  if (preface.padded) {
    const size_t size = TRY(ReadU16(conn));
    TRY(SkipBytes(conn, size));
  }
  return preface;
}

class Connection {
 public:
  Connection(StreamPtr conn, Brutal brutal, std::function<void(Request)> handle)
      : conn_(std::move(conn)), brutal_(brutal), handle_(std::move(handle)) {}

  Status ServeStream(const StreamPtr& stream) const {
    if (auto* request = dynamic_cast<http::Http2Stream*>(stream.get())) {
      TRY(request->WriteResponse({}));
    }
    stream->SetReadDeadline(After(kRequestTimeout));
    const uint16_t flags = TRY(ReadU16(*stream));
    Request request;
    request.destination = TRY(socks5::ReadAddr(*stream));
    request.stream = WithPreamble(stream, {FixedPreamble({kSuccess})});
    if (flags & kUdp) {
      request.packets = flags & kAddressed
                            ? NewAddressedPackets(request.stream)
                            : NewLengthPrefixedPackets(request.stream, request.destination);
    } else if (request.destination.name() == kBrutalExchange) {
      return AgreeOnRate(*request.stream);
    }
    stream->SetReadDeadline(kNoDeadline);
    handle_(std::move(request));
    return {};
  }

 private:
  Status AgreeOnRate(Stream& stream) const {
    const uint64_t peer_rate = LoadBigEndian<uint64_t>(TRY(ReadArray<8>(stream)));
    const Status applied = brutal_.enabled
                               ? ApplySendRate(*conn_, std::min(brutal_.send_rate, peer_rate))
                               : Fail("brutal is not enabled by the server");
    ByteWriter answer;
    if (applied) {
      answer.U8(1).U64(brutal_.receive_rate);
    } else {
      WriteText(answer.U8(0), applied.error().text());
    }
    return stream.Write(answer.view());
  }

  const StreamPtr conn_;
  const Brutal brutal_;
  const std::function<void(Request)> handle_;
};

}  // namespace

Status Serve(StreamPtr conn, const ServiceOptions& options, std::function<void(Request)> handle,
             const Context& accepting) {
  conn->SetReadDeadline(After(kRequestTimeout));
  const Preface preface = TRY(ReadPreface(*conn));
  conn->SetReadDeadline(kNoDeadline);
  if (options.padding && !preface.padded) return Fail("non-padded connection rejected");
  if (preface.padded) conn = WithPadding(std::move(conn));

  const mux::SessionPtr session =
      preface.protocol == Protocol::kSmux ? mux::NewSmuxServer(conn)
      : preface.protocol == Protocol::kYamux
          ? mux::NewYamuxServer(conn)
          : http::Http2Session::NewServer(
                conn, {.liveness = {.idle_timeout = kIdleTimeout}, .reset_is_end = true});
  const auto connection = std::make_shared<Connection>(conn, options.brutal, std::move(handle));
  const CancelHook stop(accepting, [&] { session->StopAccepting(); });
  while (Result<StreamPtr> stream = session->AcceptStream()) {
    Spawn([connection, stream = std::move(*stream)] { (void)connection->ServeStream(stream); });
  }
  return {};
}

}  // namespace kestrune::streammux
