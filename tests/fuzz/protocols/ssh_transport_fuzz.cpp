// What an SSH server sends the client. An even first byte has the rest be the server's bytes from
// its version line on: KEXINIT, the key exchange's reply and whatever follows. An odd one has a
// server of the target's own run a true key exchange and take the login, and then seal the rest,
// piece by piece after each one's two-byte length, as packets under the new keys once the client
// has asked for its channel: channel messages, window adjusts, data, EOF and CLOSE, global
// requests, a new KEXINIT.
#include <mutex>

#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/ssh/client.h"
#include "core/wire/ssh/keys.h"
#include "core/wire/ssh/packet.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

#include "core/wire/ssh/test_keys/keys.inc"

constexpr std::string_view kServerVersion = "SSH-2.0-Fuzz";

void PutString(ByteWriter& writer, ByteView bytes) { writer.Prefixed(4, bytes); }
void PutString(ByteWriter& writer, std::string_view text) { writer.Prefixed(4, AsBytes(text)); }

void PutMpint(ByteWriter& writer, ByteView number) {
  while (!number.empty() && number[0] == 0) number = number.subspan(1);
  writer.Prefixed(4, [&] {
    if (!number.empty() && (number[0] & 0x80) != 0) writer.U8(0);
    writer.Put(number);
  });
}

struct Suite {
  std::string_view cipher;
  std::string_view mac;
};
constexpr Suite kSuites[] = {{"aes128-gcm@openssh.com", ""},
                             {"chacha20-poly1305@openssh.com", ""},
                             {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
                             {"aes128-ctr", "hmac-sha1"}};

// The server's side of the carrier: it answers the client's packets as they are written, and once
// the channel is asked for gives the fuzzed packets, then a global request of its own, and its end
// when that is answered.
class Server final : public PeerEnd<Stream> {
 public:
  Server(Suite suite, ByteView pieces) : suite_(suite), pieces_(pieces) {
    host_key_ = *ssh::PrivateKey::Parse(kTestKeyFiles[0].text, "");
    Bytes init = KexInit();
    server_init_ = init;
    Queue(AsBytes(std::string(kServerVersion) + "\r\n"));
    Seal(init);
  }

  Result<size_t> Read(MutableBytes buffer) override {
    std::unique_lock lock(mutex_);
    changed_.Wait(lock, [&] { return closed_ || ended_ || !out_.empty(); });
    if (closed_) return Fail(kErrClosed);
    if (out_.empty()) return Fail(kErrEof);
    const size_t count = std::min(buffer.size(), out_.size());
    std::copy_n(out_.begin(), count, buffer.begin());
    out_.erase(out_.begin(), out_.begin() + ptrdiff_t(count));
    return count;
  }

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    if (!Answer()) End();
    changed_.NotifyAll();
    return {};
  }

  Status CloseWrite() override { return {}; }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }

 private:
  Bytes KexInit() const {
    ByteWriter init;
    init.U8(20).Put(Bytes(16, 7));
    for (const std::string_view names :
         {std::string_view("curve25519-sha256,kex-strict-s-v00@openssh.com"),
          std::string_view("ssh-ed25519"), suite_.cipher, suite_.cipher, suite_.mac, suite_.mac,
          std::string_view("none"), std::string_view("none"), std::string_view(),
          std::string_view()}) {
      PutString(init, names);
    }
    init.U8(0).U32(0);
    return init.Take();
  }

  void Queue(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void Seal(ByteView payload) {
    Buffer packet;
    out_cipher_.Seal(packet, {payload}, out_sequence_++);
    Queue(packet);
  }
  void End() {
    ended_ = true;
    changed_.NotifyAll();
  }

  // Handles each whole packet that the client has written; false once there is nothing to say.
  bool Answer() {
    if (!version_read_) {
      const auto newline = std::find(in_.begin(), in_.end(), '\n');
      if (newline == in_.end()) return true;
      client_version_.assign(in_.begin(), newline);
      if (client_version_.ends_with('\r')) client_version_.pop_back();
      in_.erase(in_.begin(), newline + 1);
      version_read_ = true;
    }
    while (in_.size() >= 16) {
      const Result<size_t> size = in_cipher_.Size(in_, in_sequence_);
      if (!size) return false;
      if (in_.size() < *size) return true;
      const Result<MutableBytes> payload =
          in_cipher_.Open(MutableBytes(in_).first(*size), in_sequence_++);
      if (!payload || payload->empty()) return false;
      const Bytes message = ToBytes(*payload);
      in_.erase(in_.begin(), in_.begin() + ptrdiff_t(*size));
      if (!OnMessage(message)) return false;
    }
    return true;
  }

  bool OnMessage(const Bytes& message) {
    switch (message[0]) {
      case 20:
        client_init_ = message;
        return true;
      case 30:
        return Exchange(message);
      case 21:
        in_cipher_ = std::move(next_in_);
        in_sequence_ = 0;
        return true;
      case 5:  // the login's service, then the password, which is taken
        Seal(Bytes{6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'});
        return true;
      case 50:
        Seal(Bytes{52});
        return true;
      case 90:  // the channel: from now on the fuzzer speaks
        for (ByteReader reader(pieces_); !reader.empty();) {
          const Result<ByteView> piece = reader.Prefixed(2);
          if (!piece || piece->empty()) break;
          // A new KEXINIT of the fuzzer's is what the next exchange hashes.
          if ((*piece)[0] == 20) server_init_ = ToBytes(*piece);
          Seal(*piece);
        }
        // Asked last, so that its answer tells when the client has read all before it.
        Seal(Bytes{80, 0, 0, 0, 1, 'x', 1});
        return true;
      case 82:
        return false;
      default:
        return true;
    }
  }

  bool Exchange(const Bytes& message) {
    ByteReader reader(ByteView(message).subspan(1));
    const Result<ByteView> client_public = reader.Prefixed(4);
    if (!client_public || client_init_.empty()) return false;
    const crypto::Secret secret = crypto::RandomSecret(crypto::kCurve25519KeySize);
    const auto server_public = crypto::X25519PublicKey(secret);
    const Result<crypto::Secret> shared = crypto::X25519(secret, *client_public);
    if (!shared) return false;
    ByteWriter mpint;
    PutMpint(mpint, *shared);
    const Bytes shared_mpint = mpint.Take();
    ByteWriter exchange;
    PutString(exchange, std::string_view(client_version_));
    PutString(exchange, kServerVersion);
    PutString(exchange, client_init_);
    PutString(exchange, server_init_);
    PutString(exchange, host_key_->PublicBlob());
    PutString(exchange, *client_public);
    PutString(exchange, server_public);
    exchange.Put(shared_mpint);
    const Bytes hash = crypto::Digest(crypto::Hash::kSha256, {exchange.view()});
    if (session_id_.empty()) session_id_ = hash;
    const auto derive = [&](char letter, size_t size) {
      Bytes key =
          crypto::Digest(crypto::Hash::kSha256,
                         {shared_mpint, hash, AsBytes(std::string_view(&letter, 1)), session_id_});
      while (key.size() < size) {
        const Bytes more = crypto::Digest(crypto::Hash::kSha256, {shared_mpint, hash, key});
        key.insert(key.end(), more.begin(), more.end());
      }
      key.resize(size);
      return key;
    };
    const auto [key_size, iv_size] = *ssh::PacketCipher::Sizes(suite_.cipher);
    const size_t mac_size = ssh::PacketCipher::MacKeySize(suite_.mac).value_or(0);
    auto cipher = [&](char key, char iv, char mac) {
      return *ssh::PacketCipher::New(suite_.cipher, derive(key, key_size), derive(iv, iv_size),
                                     suite_.mac, derive(mac, mac_size));
    };
    next_in_ = cipher('C', 'A', 'E');

    ByteWriter reply;
    reply.U8(31);
    PutString(reply, host_key_->PublicBlob());
    PutString(reply, server_public);
    PutString(reply, *host_key_->Sign("ssh-ed25519", hash));
    Seal(reply.view());
    Seal(Bytes{21});
    out_cipher_ = cipher('D', 'B', 'F');
    out_sequence_ = 0;
    return true;
  }

  const Suite suite_;
  const ByteView pieces_;
  std::optional<ssh::PrivateKey> host_key_;
  Bytes in_;
  Bytes out_;
  bool version_read_ = false;
  bool ended_ = false;
  std::string client_version_;
  Bytes client_init_;
  Bytes server_init_;
  Bytes session_id_;
  ssh::PacketCipher in_cipher_;
  ssh::PacketCipher next_in_;
  uint32_t in_sequence_ = 0;
  ssh::PacketCipher out_cipher_;
  uint32_t out_sequence_ = 0;
};

void Connect(const StreamPtr& carrier) {
  const Context ctx = Context().WithTimeout(std::chrono::milliseconds(500));
  const ssh::ClientConfig config{.user = "fuzz", .password = "fuzz"};
  const Result<ssh::ConnectionPtr> connection = ssh::Connection::Handshake(ctx, carrier, config);
  if (!connection) {
    carrier->Close();
    return;
  }
  if (const Result<StreamPtr> channel = (*connection)->OpenTcp(ctx, "example.com", 80)) {
    // A server that gives no window, or never ends the channel, holds the run no longer.
    (*channel)->SetWriteDeadline(Now() + std::chrono::milliseconds(200));
    (*channel)->SetReadDeadline(Now() + std::chrono::milliseconds(200));
    (void)(*channel)->Write(AsBytes(std::string_view("hello")));
    Drain(*channel);
    (*channel)->Close();
  }
  (*connection)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  if (in.choice % 2 == 0) {
    Connect(in.wire);
  } else {
    Connect(std::make_shared<Server>(kSuites[in.choice / 2 % std::size(kSuites)], in.bytes));
  }
  return 0;
}

}  // namespace kestrune::test
