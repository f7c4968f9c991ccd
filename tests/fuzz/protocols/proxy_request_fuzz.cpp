// What a client sends to each protocol server.
#include "core/Corvane/transport/shadowsocks/method.h"
#include "core/Corvane/transport/trojan/trojan.h"
#include "core/Corvane/transport/uot/uot.h"
#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void Shadowsocks(const FuzzInput& in) {
  constexpr std::string_view kMethods[] = {"none", "aes-256-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha8-poly1305"};
  const auto method =
      *shadowsocks::NewMethod(kMethods[in.choice / 8 % 4], std::string(43, 'A') + "=");
  if (const auto request = method->AcceptConn(in.wire)) Drain(request->stream);
  (void)method->AcceptPacket(Buffer::CopyOf(in.bytes));
}

// The legacy header has no seal, so the fuzzer can steer what it decrypts to.
void Vmess(const FuzzInput& in) {
  (void)vmess::Service({vmess::User{"user", "id"}})
      .Accept(std::make_shared<ScriptedStream>(in.bytes));
  (void)vmess::ReadLegacyRequest(*in.wire, {}, 0);
}

void VmessBody(const FuzzInput& in) {
  const vmess::Instruction instruction{
      .options = uint8_t(vmess::kChunked | (in.choice >> 1 & 0x1c)),
      .security = in.choice & 0x40 ? vmess::Security::kAesGcm : vmess::Security::kNone,
      .command = vmess::Command::kUdp};
  Drain(vmess::WithPacketAddresses(
      vmess::BodyAsPackets(NewBody(in.wire, instruction, vmess::Side::kServer, nullptr), {})));
}

void Vless(const FuzzInput& in) {
  const auto request = vless::Service({vless::User{"user", std::string(32, '0')}}).Accept(in.wire);
  if (request)
    Drain(request->packets ? request->packets : vmess::NewXudpServer(request->stream, 0));
}

void Trojan(const FuzzInput& in) {
  if (trojan::ReadRequest(*in.wire)) Drain(trojan::NewPacketConn(in.wire));
}

void UdpOverTcp(const FuzzInput& in) {
  if (const auto flow = uot::Accept(in.wire)) Drain(flow->packets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::array kServers = {Shadowsocks, Vmess, VmessBody, Vless, Trojan, UdpOverTcp};
  const FuzzInput in(data, size);
  kServers[in.choice % 8 % kServers.size()](in);
  return 0;
}

}  // namespace kestrune::test
