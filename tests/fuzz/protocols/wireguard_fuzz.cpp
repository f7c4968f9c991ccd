// What a stranger can send to a WireGuard device: datagrams of every kind, with and without the
// obfuscated variant's framing; and what a configuration can give it as text.
#include "core/wire/wireguard/config.h"
#include "core/wire/wireguard/noise.h"
#include "core/wire/wireguard/obfuscation.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

using namespace wireguard;

const Identity& Own() {
  static const Identity identity = MakeIdentity(Key{7, 7, 7});
  return identity;
}

void Datagram(const FuzzInput& in) {
  static Obfuscation* const variant = [] {
    auto* made = new Obfuscation();
    for (const auto& [key, value] :
         {std::pair{"s1", "9"}, {"s2", "3"}, {"s4", "5"}, {"h1", "10-20"}, {"h4", "30-90"}}) {
      (void)made->Set(key, value);
    }
    return made;
  }();
  const Obfuscation plain;
  const std::optional<DatagramKind> kind = (in.choice & 8 ? *variant : plain).Classify(in.bytes);
  if (!kind) return;
  const RemoteKeys remote = MakeRemoteKeys(Own(), PublicKeyOf(Key{9}), {});
  switch (kind->type) {
    case kInitiation:
      if (CheckMac1(kind->message, Own().mac1_key) || in.choice & 16) {
        (void)ConsumeInitiation(kind->message, Own());
      }
      break;
    case kResponse: {
      HandshakeState state{.ephemeral_private = Key{5}};
      (void)ConsumeResponse(kind->message, Own(), remote, state);
      break;
    }
    case kCookieReply:
      (void)OpenCookieReply(kind->message, remote.cookie_key, MacBytes{});
      break;
    case kTransport:
      (void)ReceiverIndex(kTransport, kind->message);
      break;
  }
}

void Text(const FuzzInput& in) {
  const std::string_view text = AsText(in.bytes);
  if (const Result<DeviceConfig> config = ParseConfig(text)) {
    Obfuscation obfuscation;
    for (const auto& [key, value] : config->variant) (void)obfuscation.Set(key, value);
    if (obfuscation.Validate(std::chrono::seconds(5))) {
      (void)obfuscation.Signatures(Now(), 0);
      // The device makes each junk datagram as it sends it; a few show what they all are.
      const Junk junk = obfuscation.junk();
      Bytes datagram;
      for (uint32_t i = 0; i < std::min<uint32_t>(junk.count, 3); ++i) (void)junk.Make(datagram);
    }
  }
  if (const Result<TagProgram> program = TagProgram::Parse(text)) (void)program->Build(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Datagram, Text});
}

}  // namespace kestrune::test
