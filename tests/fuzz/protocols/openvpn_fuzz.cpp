// What an OpenVPN server, or anyone who can send to the client's port, hands the client: control
// packets, plain or under each protection, the server's key method record, its pushed options,
// data packets and what they decompress to.
#include "core/Corvane/transport/openvpn/client.h"
#include "core/Corvane/transport/openvpn/data_channel.h"
#include "core/Corvane/transport/openvpn/key_method.h"
#include "core/Corvane/transport/openvpn/lzo.h"
#include "core/Corvane/transport/openvpn/packet.h"
#include "core/Corvane/transport/openvpn/push_reply.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

const Bytes& StaticKey() {
  static const Bytes key(openvpn::kStaticKeySize, 7);
  return key;
}

void Control(const FuzzInput& in) {
  static const auto auth = *openvpn::TLSAuth::New(StaticKey(), "1");
  static const auto crypt = *openvpn::TLSCrypt::New(StaticKey(), true);
  const openvpn::ControlCryptor* cryptors[] = {nullptr, auth.get(), crypt.get()};
  (void)openvpn::DecodeControlPacket(cryptors[in.choice / 8 % 3], in.bytes);
}

void Records(const FuzzInput& in) {
  (void)openvpn::ParseServerKeyMethod2Record(in.bytes);
  (void)openvpn::ParsePushReply(AsText(in.bytes));
}

void Data(const FuzzInput& in) {
  const openvpn::KeyMaterial keys{.send_cipher_key = crypto::Secret(32, 1),
                                  .send_hmac_key = crypto::Secret(64, 2),
                                  .recv_cipher_key = crypto::Secret(32, 3),
                                  .recv_hmac_key = crypto::Secret(64, 4)};
  const char* ciphers[] = {"AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"};
  const auto channel = *openvpn::DataChannel::New(keys, ciphers[in.choice / 8 % 3], "SHA1", 1);
  (void)channel->Decrypt(Buffer::CopyOf(in.bytes));
  (void)openvpn::OpenPayload(Buffer::CopyOf(in.bytes), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Control, Records, Data});
}

}  // namespace kestrune::test
