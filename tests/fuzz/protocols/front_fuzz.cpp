// What a stranger can send to a protocol server before it knows him: requests for the WebSocket
// and gRPC routes that carry the protocol, and hellos to the fronts that pass anybody but our
// clients on to a real site, REALITY, JLS, RESTLS and the TLS mirror, whose site here says what
// the input says.
#include "base/encoding.h"
#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task_group.h"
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

}  // namespace

// The first byte picks the server. The routes get the rest as the client's bytes; a front gets as
// many of them as the two bytes after the choice say, and its site the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const std::vector<listener::Server::StreamHandler> handlers = Handlers();
  const FuzzInput in(data, size);
  const size_t chosen = in.choice % handlers.size();
  ByteView client = in.bytes;
  if (chosen > 0) {
    ByteReader reader(in.bytes);
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.rest().size());
    client = reader.rest().first(length);
    const std::lock_guard lock(site_mutex);
    site_answer = ToBytes(reader.rest().subspan(length));
  }
  handlers[chosen](std::make_shared<ScriptedStream>(client));
  return 0;
}

}  // namespace kestrune::test
