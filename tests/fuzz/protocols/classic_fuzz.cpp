// What a server of the older protocols can send back: ShadowsocksR's TLS disguise and the packets
// of its protocols, and the response of a GOST relay.
#include "core/Corvane/transport/gost/relay.h"
#include "core/Corvane/transport/ssr/obfs.h"
#include "core/Corvane/transport/ssr/protocol.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

const crypto::Secret kKey = crypto::ToSecret(Bytes(16, 0x11));
const Bytes kIv(16, 0x22);
const Bytes kAddress = {1, 192, 0, 2, 1, 1, 187};

void Disguise(const FuzzInput& in) {
  const ssr::ObfsPtr obfs = ssr::PickObfs("tls1.2_ticket_auth", {"a.test", 443, kKey, 16}).value();
  const StreamPtr conn = obfs->StreamConn(in.wire);
  (void)conn->Write(kAddress);
  Drain(conn);
}

// The client's request comes first: the chained protocols key their reading on it.
void Protocol(const FuzzInput& in) {
  constexpr std::string_view kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                         "auth_chain_a", "auth_chain_b"};
  const std::string_view name = kNames[(in.choice >> 2) % std::size(kNames)];
  const ssr::ProtocolPtr protocol =
      ssr::PickProtocol(name, {kKey, in.choice & 0x40 ? 5 : 0, "1:key"}).value();
  const StreamPtr conn = protocol->StreamConn(in.wire, kIv);
  (void)conn->Write(kAddress);
  Drain(conn);
}

void Relay(const FuzzInput& in) { (void)gost::ReadRelayResponse(*in.wire); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Disguise, Protocol, Relay});
}

}  // namespace kestrune::test
