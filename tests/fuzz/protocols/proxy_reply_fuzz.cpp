// What a server sends back to our clients: the replies of a SOCKS5 server to a client with a login
// and without one, the response of a VLESS server ahead of its stream, an HTTP/2 server's answers,
// to a plain request, to a tunnel and to a gRPC tunnel's call, and what the service behind the
// multiplex marker sends on each multiplexer: its answer to a stream's request and to the rate
// exchange, and the stream's bytes or datagrams, and a VMess server's response and body.
#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/gun/gun.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/Corvane/transport/streammux/client.h"
#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http/http2_tunnel.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void Socks5(const FuzzInput& in) {
  const auth::AuthUser login{"user", "pass"};
  (void)socks5::ClientHandshake(
      *in.wire, NetAddr::FromHost("example.com", 443),
      in.choice & 0x10 ? socks5::Command::kUdpAssociate : socks5::Command::kConnect,
      in.choice & 0x20 ? &login : nullptr);
}

void Vless(const FuzzInput& in) {
  const auto stream = vless::DialConn(in.wire, UUIDMap("00112233445566778899aabbccddeeff"), "",
                                      vless::Command::kTcp, NetAddr::FromHost("example.com", 443));
  if (stream && (*stream)->Write(AsBytes("hello"))) Drain(*stream);
}

// The request's stream, or the tunnel made of it, reads the response, its body and its trailers.
void Http2(const FuzzInput& in) {
  const auto session = http::Http2Session::NewClient(in.wire);
  const bool tunnel = in.choice & 0x10;
  const http::RequestHead request{.method = tunnel ? "CONNECT" : "GET",
                                  .target = tunnel ? "example.com:443" : "/",
                                  .host = "example.com"};
  if (const auto opened = session->OpenRequest(request)) {
    if (tunnel) {
      Drain(http::AsTunnel(*opened));
    } else if ((*opened)->ReadResponse()) {
      Drain(StreamPtr(*opened));
      (void)(*opened)->Trailers();
    }
  }
  session->Close();
}

// The server's bytes make one connection: the pool may not dial a second over the same wire.
void Gun(const FuzzInput& in) {
  gun::Client client({.service_name = "a", .host = "example.com"},
                     [&, dialled = false](const Context&) mutable -> Result<StreamPtr> {
                       if (std::exchange(dialled, true)) return Fail("dialled once already");
                       return in.wire;
                     });
  if (const auto stream = client.Dial({})) Drain(*stream);
  client.Close();
}

// Bits of the first byte choose the multiplexer, padding and the rate exchange.
void Streammux(const FuzzInput& in) {
  const streammux::ClientOptions options{
      .protocol = streammux::Protocol((in.choice >> 5 & 3) % 3),
      .padding = bool(in.choice & 0x80),
      .brutal = {.enabled = bool(in.choice & 0x10), .send_rate = 1 << 20, .receive_rate = 1 << 20}};
  streammux::Client client(
      options, [&, dialled = false](const Context&, const NetAddr&) mutable -> Result<StreamPtr> {
        if (std::exchange(dialled, true)) return Fail("dialled once already");
        return in.wire;
      });
  const NetAddr target = NetAddr::FromHost("example.com", 443);
  if (in.choice & 0x08) {
    if (const auto packets = client.ListenPacket({}, target)) {
      if ((*packets)->WriteTo(AsBytes("hello"), target)) Drain(*packets);
    }
  } else if (const auto stream = client.DialContext({}, target)) {
    if ((*stream)->Write(AsBytes("hello"))) Drain(*stream);
  }
  client.Reset();
}

// The response in its legacy form, which has no seal, under keys of zeros, and the body behind it,
// as the client reads them: a stream, or with 0x80 in the choice datagrams, in plain chunks or with
// 0x40 in checksummed ones under the response's key stream, and with the options of bits 0x1c.
void Vmess(const FuzzInput& in) {
  const vmess::Instruction instruction{
      .options = uint8_t(vmess::kChunked | (in.choice >> 1 & 0x1c)),
      .security = in.choice & 0x40 ? vmess::Security::kAesCfb : vmess::Security::kNone,
      .command = in.choice & 0x80 ? vmess::Command::kUdp : vmess::Command::kTcp,
      .legacy = true};
  const auto keys = std::make_shared<KeyStreams>();
  const auto read = [instruction, keys](BufferedConn& conn) {
    return vmess::PeekResponse(conn, instruction, keys->in);
  };
  const StreamPtr body = vmess::NewBody(WithPreamble(in.wire, {.read = read}), instruction,
                                        vmess::Side::kClient, keys);
  if (instruction.command == vmess::Command::kUdp) return Drain(vmess::BodyAsPackets(body, {}));
  Drain(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Socks5, Vless, Http2, Gun, Streammux, Vmess});
}

}  // namespace kestrune::test
