// What a stranger can send to a server that takes VLESS encryption, or mekya: the handshake, the
// records that follow it, and the bundles of a request's body.
#include "base/encoding.h"
#include "core/Corvane/transport/mekya/config.h"
#include "core/Corvane/transport/vless/encryption/instance.h"
#include "core/wire/crypto/curve25519.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

using namespace vless::encryption;

// Without tickets, which would leave a task behind each run.
const ServerInstancePtr& Server(bool random) {
  static const auto make = [](std::string_view mode) {
    const std::string x25519 = Base64Encode(Bytes(32, 7), Base64::kRawUrl);
    const std::string mlkem = Base64Encode(Bytes(64, 7), Base64::kRawUrl);
    return *NewServer(fmt::format("mlkem768x25519plus.{}.0s.{}.{}.100-35-40", mode, x25519, mlkem));
  };
  static const ServerInstancePtr native = make("native");
  static const ServerInstancePtr masked = make("random");
  return random ? masked : native;
}

void Handshake(const FuzzInput& in) {
  if (Result<StreamPtr> conn = Server(in.choice & 8)->Handshake(in.wire)) Drain(*conn);
}

void Records(const FuzzInput& in) {
  CommonConnSetup setup;
  setup.use_aes = in.choice & 8;
  setup.united_key = crypto::ToSecret(Bytes(96, 3));
  setup.aead.emplace(AsBytes("out"), setup.united_key, setup.use_aes);
  setup.peer_aead.emplace(AsBytes("in"), setup.united_key, setup.use_aes);
  Drain(std::make_shared<CommonConn>(in.wire, std::move(setup)));
}

void Bundles(const FuzzInput& in) {
  mekya::BundleReader bundles(*in.wire);
  while (bundles.Next()) continue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  constexpr void (*kTargets[])(const FuzzInput&) = {Handshake, Records, Bundles};
  kTargets[in.choice % std::size(kTargets)](in);
  return 0;
}

}  // namespace kestrune::test
