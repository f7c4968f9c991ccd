// What an OpenVPN server, or anyone who can send to the client's port, hands the client: control
// packets, plain or under each protection, the server's key method record, its pushed options,
// data packets and what they decompress to. Two parts seal what the input describes with the keys
// that the client holds, so that what lies behind the protection is reached: the control messages
// that the reliable channel orders, acknowledges and hands to TLS, and the data packets, out of
// order and again, that its replay window takes or refuses.
#include "core/Corvane/transport/openvpn/client.h"
#include "core/Corvane/transport/openvpn/control_channel.h"
#include "core/Corvane/transport/openvpn/data_channel.h"
#include "core/Corvane/transport/openvpn/key_method.h"
#include "core/Corvane/transport/openvpn/lzo.h"
#include "core/Corvane/transport/openvpn/packet.h"
#include "core/Corvane/transport/openvpn/push_reply.h"
#include "core/runtime/task_group.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

constexpr openvpn::SessionId kClient = {1, 1, 1, 1, 1, 1, 1, 1};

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

// A message or acknowledgement id: a byte, or after 0xff the whole four.
uint32_t Id(ByteReader& reader) {
  const uint8_t small = reader.U8().value_or(0);
  return small < 0xff ? small : reader.U32().value_or(0);
}

// The server's packets as the input describes them, each sealed in turn: the first byte as on the
// wire, a byte of which the low four bits count the acknowledgements, 16 and 32 send from another
// session or acknowledge another, and 64 seals under the packet id before; then the
// acknowledgements, the message id and the payload after its length byte.
std::vector<Buffer> ServerControl(const openvpn::ControlCryptor* seal, ByteView bytes) {
  static constexpr openvpn::SessionId kServer = {2, 2, 2, 2, 2, 2, 2, 2};
  std::vector<Buffer> packets;
  ByteReader reader(bytes);
  uint32_t packet_id = 0;
  while (!reader.empty()) {
    const uint8_t first = reader.U8().value_or(0);
    const uint8_t flags = reader.U8().value_or(0);
    openvpn::ControlPacket packet{.opcode = openvpn::OpcodeOf(first),
                                  .key_id = openvpn::KeyIdOf(first),
                                  .local_session = kServer,
                                  .ack_remote_session = kClient};
    if (flags & 16) packet.local_session[0] = 3;
    if (flags & 32) packet.ack_remote_session[0] = 3;
    for (int i = 0; i < (flags & 15); ++i) packet.ack_ids.push_back(Id(reader));
    packet.message_id = Id(reader);
    const ByteView payload = reader.Prefixed(1).value_or(ByteView());
    packet.payload.assign(payload.begin(), payload.end());
    // Data packets would wait for a reader of the data channel, which this part has not.
    if (!openvpn::IsControl(packet.opcode)) continue;
    if (!(flags & 64)) ++packet_id;
    if (const Result<Bytes> wire = packet.Encode(seal, packet_id, 1)) {
      packets.push_back(Buffer::CopyOf(*wire));
    }
  }
  return packets;
}

// A carrier that hands over the given packets and then ends, and drops what is written to it.
class Packets final : public openvpn::PacketIO {
 public:
  Packets(std::vector<Buffer> packets, bool reliable)
      : packets_(std::move(packets)), reliable_(reliable) {}

  Result<Buffer> ReadPacket() override {
    const std::lock_guard lock(mutex_);
    if (closed_ || next_ == packets_.size()) return Fail(kErrEof);
    return std::move(packets_[next_++]);
  }
  Status WritePacket(const Context&, ByteView) override { return {}; }
  void Close() override {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  NetAddr LocalAddr() const override { return {}; }
  bool reliable() const override { return reliable_; }

 private:
  std::vector<Buffer> packets_;
  const bool reliable_;
  std::mutex mutex_;
  size_t next_ = 0;
  bool closed_ = false;
};

// The client has sent its reset and a TLS hello of three messages, which the server's
// acknowledgements release; the choice picks the protection, the carrier, and whether the
// client first waits for the server to start a new key, as it does for a renegotiation.
void Reliable(const FuzzInput& in) {
  static const auto auth = *openvpn::TLSAuth::New(StaticKey(), "1");
  static const auto server_auth = *openvpn::TLSAuth::New(StaticKey(), "0");
  static const auto crypt = *openvpn::TLSCrypt::New(StaticKey(), true);
  static const auto server_crypt = *openvpn::TLSCrypt::New(StaticKey(), false);
  const openvpn::ControlCryptorPtr cryptors[] = {nullptr, auth, crypt};
  const openvpn::ControlCryptor* seals[] = {nullptr, server_auth.get(), server_crypt.get()};
  const size_t protection = in.choice / 8 % 3;
  TaskGroup tasks;
  const auto mux = std::make_shared<openvpn::PacketMux>(
      std::make_shared<Packets>(ServerControl(seals[protection], in.bytes), in.choice & 32), tasks);
  const auto channel =
      std::make_shared<openvpn::ControlChannel>(mux, cryptors[protection], kClient);
  const Context ctx;
  (void)channel->SendReset(ctx);
  const auto conn = std::make_shared<openvpn::ControlConn>(channel);
  (void)conn->Write(Bytes(2 * openvpn::ControlConn::kMaxMessage + 1, 0x16));
  if (in.choice & 64) {
    if (const Result<uint8_t> key = channel->WaitForSoftReset(ctx)) {
      (void)channel->SendSoftReset(ctx, *key);
    }
  }
  Drain(conn);
  (void)channel->RetransmitPending(ctx);
  mux->Close();
}

// The server's data packets, sealed in order with the keys that the client opens: each is a byte
// of which the low three bits pick the packet, of the last eight sealed, that goes to the client
// next (7 for the one just sealed), and then its payload after its length byte.
void SealedData(const FuzzInput& in) {
  const openvpn::KeyMaterial client{.send_cipher_key = crypto::Secret(32, 1),
                                    .send_hmac_key = crypto::Secret(64, 2),
                                    .recv_cipher_key = crypto::Secret(32, 3),
                                    .recv_hmac_key = crypto::Secret(64, 4)};
  const openvpn::KeyMaterial server{.send_cipher_key = client.recv_cipher_key,
                                    .send_hmac_key = client.recv_hmac_key,
                                    .recv_cipher_key = client.send_cipher_key,
                                    .recv_hmac_key = client.send_hmac_key};
  const char* ciphers[] = {"AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"};
  const char* cipher = ciphers[in.choice / 8 % 3];
  const auto opens = *openvpn::DataChannel::New(client, cipher, "SHA1", 1);
  const auto seals = *openvpn::DataChannel::New(server, cipher, "SHA1", 1);
  std::array<Buffer, 8> sealed;
  ByteReader reader(in.bytes);
  for (size_t count = 0; !reader.empty(); ++count) {
    const uint8_t pick = reader.U8().value_or(0) & 7;
    const Result<Buffer> packet = seals->Encrypt({reader.Prefixed(1).value_or(ByteView())});
    if (!packet) return;
    sealed[count % 8] = Buffer::CopyOf(packet->view());
    const Buffer& chosen = sealed[(count + 1 + pick) % 8];
    if (chosen.empty()) continue;
    if (Result<Buffer> payload = opens->Decrypt(Buffer::CopyOf(chosen.view()))) {
      (void)openvpn::OpenPayload(std::move(*payload), in.choice & 64);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Control, Records, Data, Reliable, SealedData});
}

}  // namespace kestrune::test
