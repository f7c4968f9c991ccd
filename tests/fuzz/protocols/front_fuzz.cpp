// What a stranger can send to a protocol server before it knows him: requests for the WebSocket
// and gRPC routes that carry the protocol, and hellos to the fronts that pass anybody but our
// clients on to a real site, REALITY, JLS, RESTLS and the TLS mirror, whose site here says what
// the input says; and the handshake of a REALITY client that holds the server's key, which the
// server answers as the site answered.
#include <ctime>

#include "base/encoding.h"
#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/extensions.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/record.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kSite = "site.test:443";

// What the real site answers in this run.
std::mutex site_mutex;
Bytes site_answer;

// Has every connection to the real site give the run's answer and its end while it reads whatever
// the front sends it, as the dispatcher's relay to a real site would.
class SiteTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    const Bytes answer = [] {
      const std::lock_guard lock(site_mutex);
      return site_answer;
    }();
    TaskGroup answering;
    answering.Spawn([&] {
      (void)conn->Write(answer);
      (void)conn->CloseWrite();
    });
    Drain(conn);
    conn->Close();
    answering.Wait();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

// Reads whatever reaches the protocol, and never starts a session.
Result<listener::Session> Decode(StreamPtr conn) {
  Drain(conn);
  return Fail("no protocol here");
}

listener::Server::StreamHandler MakeHandler(const listener::TransportOption& option,
                                            const listener::TLSMirrorFront* mirror = nullptr) {
  static SiteTunnel tunnel;
  listener::Frame frame = listener::Frame::New(option, &tunnel, Decode, mirror).value();
  return frame.Handler();
}

std::vector<listener::Server::StreamHandler> Handlers() {
  listener::TransportOption routes, reality, jls, restls;
  routes.ws_path = "/ws";
  routes.grpc_service_name = "svc";
  reality.reality_config = {.dest = std::string(kSite),
                            .private_key = Base64Encode(Bytes(32, 1), Base64::kRawUrl),
                            .short_id = {"", "0123456789abcdef"},
                            .server_names = {"site.test"}};
  jls.jls_config = {.enable = true, .users = {{"a", "b"}}, .dest = std::string(kSite)};
  restls.res_tls = {.enable = true, .dest = std::string(kSite), .password = "a"};
  static const listener::TLSMirrorFront mirror{.primary_key = Base64Encode(Bytes(32, 1)),
                                               .dest = std::string(kSite)};
  static const listener::TLSMirrorFront marked_mirror{
      .primary_key = mirror.primary_key,
      .dest = std::string(kSite),
      .explicit_nonce_ciphersuites = {0xc02f, 0xc030},
      .transport_layer_padding = {.enabled = true},
      .sequence_watermarking_enabled = true};
  return {MakeHandler(routes), MakeHandler(reality),     MakeHandler(jls),
          MakeHandler(restls), MakeHandler({}, &mirror), MakeHandler({}, &marked_mirror)};
}

// A client of ours holds the REALITY server's public key and a short id, which every share link of
// the server gives: the first record of the client's bytes, if it is a hello, is sealed as such a
// client seals it, for the site's answer to be measured and stood in for.
Bytes Admitted(ByteView client) {
  static const Bytes client_key(crypto::kCurve25519KeySize, 2);
  static const Bytes server_key = ToBytes(crypto::X25519PublicKey(Bytes(32, 1)));
  const Result<std::optional<tls::ClientHello>> found = tls::FindClientHello(client);
  if (!found || !*found) return ToBytes(client);
  const Result<size_t> size = tls::RecordSize(client);
  if (!size || *size > client.size()) return ToBytes(client);
  tls::ClientHello hello = std::move(**found);
  hello.extensions.Set(tls::extension::kServerName, tls::EncodeServerName("site.test"));
  hello.extensions.Set(
      tls::extension::kKeyShare,
      tls::EncodeClientShares(
          {{.group = tls::group::kX25519, .key = ToBytes(crypto::X25519PublicKey(client_key))}}));
  const Result<tls::RealityAuth> auth = tls::RealityAuth::Agree(client_key, server_key, hello);
  if (!auth) return ToBytes(client);
  auth->Seal({.unix_time = uint32_t(std::time(nullptr))}, hello);
  ByteWriter record;
  record.U8(0x16).U16(0x0301).Prefixed(2, hello.Marshal());
  Bytes bytes = ToBytes(record.view());
  Append(bytes, client.subspan(*size));
  return bytes;
}

}  // namespace

// The first byte picks the server, or past the last a REALITY client of ours. The routes get the
// rest as the client's bytes; a front gets as many of them as the two bytes after the choice say,
// and its site the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const std::vector<listener::Server::StreamHandler> handlers = Handlers();
  const FuzzInput in(data, size);
  const size_t chosen = in.choice % (handlers.size() + 1);
  Bytes client = ToBytes(in.bytes);
  if (chosen > 0) {
    ByteReader reader(in.bytes);
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.rest().size());
    client = ToBytes(reader.rest().first(length));
    const std::lock_guard lock(site_mutex);
    site_answer = ToBytes(reader.rest().subspan(length));
  }
  if (chosen == handlers.size()) {
    handlers[1](std::make_shared<ScriptedStream>(Admitted(client)));
  } else {
    handlers[chosen](std::make_shared<ScriptedStream>(client));
  }
  return 0;
}

}  // namespace kestrune::test
