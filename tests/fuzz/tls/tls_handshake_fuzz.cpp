// The input is a peer's handshake messages without their records, so that encryption does not stand
// between the fuzzer and the later parsers. Both ends get it, and neither may accept it. It is also
// an ECHConfigList, which a client seals its hello with.
#include "core/wire/tls/ech.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/messages.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

class InputChannel final : public HandshakeChannel {
 public:
  explicit InputChannel(ByteView input) : input_(input) {}

  Result<Bytes> ReadMessage() override {
    return ToBytes(TRY(input_.Take(MessageSize(input_.rest()).value_or(SIZE_MAX))));
  }
  void WriteMessage(ByteView) override {}
  Status SetReadKeys(Epoch, const TrafficSecret&) override { return {}; }
  void SetWriteKeys(Epoch, const TrafficSecret&) override {}

 private:
  ByteReader input_;
};

ServerConfig NewServerConfig(const EchKey& key) {
  ServerConfig config = test::TestAuthority().ServerConfig();
  config.alpn = {"h2"};
  config.client_auth = ClientAuthType::kRequest;
  config.ech_keys = [key] { return std::vector{key}; };
  return config;
}

// Seals the input as an inner hello, which the fuzzer could never do.
void OpenAsInnerHello(ByteView input, const test::TestEchKey& ech) {
  const EchConfig config = EchConfig::Parse(ech.key.config).value();
  const Bytes info = ByteWriter().Put("tls ech").U8(0).Put(config.encoded).Take();
  auto sender = crypto::HpkeContext::Sender({}, config.public_key, info).value();
  EchOuter sealed{{}, config.id, sender.encapsulated_key(), Bytes(input.size() + 16)};
  ClientHello outer = ShapeHello(*FindFingerprint("firefox"), "example.com");
  outer.extensions.Set(extension::kEch, sealed.Encode());
  sealed.payload = sender.Seal(input, ByteView(outer.Marshal()).subspan(kMessageHeaderSize));
  outer.extensions.Set(extension::kEch, sealed.Encode());
  (void)EchServer({ech.key}).Open(outer);
}

void Fuzz(ByteView input) {
  static const test::TestEchKey ech;
  static const ServerConfig server = NewServerConfig(ech.key);
  const ClientConfig client{.insecure_skip_verify = true,
                            .fingerprint = FindFingerprint("firefox"),
                            .hello_edits = {[](ClientHello& hello) { hello.session_id.clear(); }}};
  InputChannel to_client(input), to_server(input);
  if (RunClientHandshake(to_client, client) || RunServerHandshake(to_server, server)) std::abort();
  // A DNS answer or a server's retry configurations give a client its ECHConfigList.
  if (Result<EchClient> sender = EchClient::New(input)) {
    (void)sender->Seal(ShapeHello(*FindFingerprint("firefox"), "example.com"));
  }
  if (input.size() < 4096) OpenAsInnerHello(input, ech);
}

}  // namespace
}  // namespace kestrune::tls

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::tls::Fuzz({data, size});
  return 0;
}
