// What a client sends to each protocol server: a stranger's bytes as they stand, and what a client
// that holds a user's key sends behind the seal, which the last two parts seal as our clients do.
#include "core/Corvane/transport/shadowsocks/method.h"
#include "core/Corvane/transport/trojan/trojan.h"
#include "core/Corvane/transport/uot/uot.h"
#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/Corvane/transport/vmess/client.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

const NetAddr& Destination() {
  static const NetAddr destination = NetAddr::FromHost("example.com", 443);
  return destination;
}

shadowsocks::MethodPtr ShadowsocksMethod(uint8_t choice) {
  constexpr std::string_view kMethods[] = {"none", "aes-256-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha8-poly1305"};
  return *shadowsocks::NewMethod(kMethods[choice / 8 % 4], std::string(43, 'A') + "=");
}

void Serve(shadowsocks::Method& method, const StreamPtr& conn) {
  if (const auto request = method.AcceptConn(conn)) Drain(request->stream);
}

void Shadowsocks(const FuzzInput& in) {
  const auto method = ShadowsocksMethod(in.choice);
  Serve(*method, in.wire);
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

// The input is the body of a stream and a datagram, sealed under the method's key.
void ShadowsocksLogin(const FuzzInput& in) {
  const auto method = ShadowsocksMethod(in.choice);
  const auto sent = std::make_shared<ScriptedStream>();
  if (!method->DialConn(sent, Destination()).value()->Write(in.bytes)) return;
  Serve(*method, std::make_shared<ScriptedStream>(sent->written()));
  const auto sealed = method->NewPacketCodec().value()->Seal(in.bytes, Destination());
  (void)method->AcceptPacket(Buffer::CopyOf(sealed.value().view()));
}

// The input is the body of a request of the command, security and options that the first byte
// picks.
void VmessLogin(const FuzzInput& in) {
  constexpr std::string_view kSecurities[] = {"none", "zero", "aes-128-gcm", "chacha20-poly1305"};
  const vmess::Client client =
      vmess::Client::New({.uuid = "id",
                          .security = std::string(kSecurities[in.choice / 8 % 4]),
                          .global_padding = (in.choice & 32) != 0,
                          .authenticated_length = (in.choice & 64) != 0})
          .value();
  const auto sent = std::make_shared<ScriptedStream>();
  const StreamPtr body =
      client
          .DialConn(sent, in.choice & 128 ? vmess::Command::kUdp : vmess::Command::kTcp,
                    Destination())
          .value();
  if (!body->Write(in.bytes)) return;
  const auto request = vmess::Service({vmess::User{"user", "id"}})
                           .Accept(std::make_shared<ScriptedStream>(sent->written()));
  if (request) request->packets ? Drain(request->packets) : Drain(request->stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::array kServers = {Shadowsocks, Vmess,      VmessBody,        Vless,
                                   Trojan,      UdpOverTcp, ShadowsocksLogin, VmessLogin};
  const FuzzInput in(data, size);
  kServers[in.choice % 8 % kServers.size()](in);
  return 0;
}

}  // namespace kestrune::test
