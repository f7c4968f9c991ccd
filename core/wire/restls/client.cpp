#include "base/text.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/restls/restls.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/key_share.h"
#include "core/wire/tls/record.h"
#include "core/wire/tls/record_channel.h"
#include "platform/random.h"

namespace kestrune::restls {
namespace {

constexpr std::array<uint8_t, 1> kChangeCipherSpecContent = {1};

// Carries our own handshake in records, and tries the server's proof on the first encrypted one:
// with it undone the record opens only if it came from our server.
class ProvingChannel final : public tls::HandshakeChannel {
 public:
  ProvingChannel(BufferedConnPtr stream, const Key& key) : stream_(std::move(stream)), key_(key) {}

  bool authenticated() const { return authenticated_; }
  // TLS 1.2 with AES-GCM: the server's proof skipped the record's zero explicit nonce, and its
  // records carry one from now on.
  bool parrots_nonce() const { return parrots_nonce_; }
  ByteView server_random() const { return server_random_; }
  // The record that carried our Finished, header included.
  const Bytes& finished_record() const { return finished_record_; }

  Result<Bytes> ReadMessage() override {
    while (true) {
      std::optional<Bytes> message = TRY(incoming_.Next());
      if (message) {
        if (server_random_.empty() && message->size() >= 38 && (*message)[0] == 2) {
          server_random_.assign(message->begin() + 6, message->begin() + 38);
        }
        return std::move(*message);
      }
      TRY(ReadRecord());
    }
  }

  void WriteMessage(ByteView message) override {
    if (!writer_) return WritePlain(tls::ContentType::kHandshake, message);
    Buffer record;
    writer_->SealTo(record, tls::ContentType::kHandshake, message);
    if (write_epoch_ == tls::Epoch::kHandshake)
      finished_record_.assign(record.begin(), record.end());
    outgoing_.Append(record.view());
  }

  Status SetReadKeys(tls::Epoch, const tls::TrafficSecret& secret) override {
    if (!incoming_.empty()) return Fail("restls: handshake data crosses a change of keys");
    reader_.emplace(secret);
    return {};
  }
  void SetWriteKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    writer_.emplace(secret);
    write_epoch_ = epoch;
  }
  void SetVersion(uint16_t version) override { version_ = version; }
  void WriteChangeCipherSpec() override {
    WritePlain(tls::ContentType::kChangeCipherSpec, kChangeCipherSpecContent);
  }
  Status ReadChangeCipherSpec() override {
    TRY(Flush());
    const MutableBytes raw = TRY(tls::PeekRecord(*stream_));
    if (!incoming_.empty() || raw[0] != static_cast<uint8_t>(tls::ContentType::kChangeCipherSpec))
      return Fail("restls: unexpected message when waiting for ChangeCipherSpec");
    stream_->Discard(raw.size());
    return {};
  }

  Status Flush() {
    const Buffer records = std::exchange(outgoing_, {});
    return records.empty() ? Status() : stream_->Write(records);
  }

 private:
  void WritePlain(tls::ContentType type, ByteView content) {
    ByteWriter record;
    record.U8(static_cast<uint8_t>(type))
        .U16(version_ == 0 ? tls::kVersionTls10 : tls::kVersionTls12);
    outgoing_.Append(record.Prefixed(2, content).view());
  }

  Status ReadRecord() {
    TRY(Flush());
    const MutableBytes raw = TRY(tls::PeekRecord(*stream_));
    tls::Record record{tls::ContentType{raw[0]}, raw.subspan(tls::kRecordHeaderSize)};
    const bool plain = record.type == tls::ContentType::kChangeCipherSpec ||
                       (record.type == tls::ContentType::kAlert && !reader_);
    if (reader_ && !plain) {
      record = TRY(Open(raw));
    }
    if (record.type == tls::ContentType::kHandshake) {
      TRY(incoming_.Add(record.content));
    } else if (record.type == tls::ContentType::kAlert) {
      TRY(tls::InterpretAlert(record.content, version_));
    } else if (record.type != tls::ContentType::kChangeCipherSpec) {
      return Fail("restls: unexpected record in the handshake");
    }
    stream_->Discard(raw.size());
    return {};
  }

  Result<tls::Record> Open(MutableBytes raw) {
    const size_t nonce_size = reader_->content_offset() - tls::kRecordHeaderSize;
    const bool zero_nonce =
        nonce_size != 0 && raw.size() >= reader_->content_offset() &&
        std::all_of(raw.begin() + tls::kRecordHeaderSize, raw.begin() + reader_->content_offset(),
                    [](uint8_t byte) { return byte == 0; });
    const size_t start = zero_nonce ? reader_->content_offset() : tls::kRecordHeaderSize;
    if (!tried_proof_ && raw.size() >= start + 16 && !server_random_.empty()) {
      tried_proof_ = true;
      Bytes undone(raw.begin(), raw.end());
      const std::array<uint8_t, 16> proof = ServerProof(key_, server_random_);
      for (size_t i = 0; i < proof.size(); ++i) undone[start + i] ^= proof[i];
      opened_ = Bytes(undone.size());
      if (Result<tls::Record> record = reader_->Open(opened_, undone)) {
        authenticated_ = true;
        parrots_nonce_ = zero_nonce;
        return record;
      }
    }
    return reader_->Open(raw.subspan(std::min(raw.size(), reader_->content_offset())), raw);
  }

  const BufferedConnPtr stream_;
  const Key key_;
  uint16_t version_ = 0;
  std::optional<tls::RecordCipher> reader_;
  std::optional<tls::RecordCipher> writer_;
  tls::Epoch write_epoch_ = tls::Epoch::kHandshake;
  tls::MessageAssembler incoming_;
  Buffer outgoing_;
  Bytes server_random_;
  Bytes finished_record_;
  Bytes opened_;
  bool tried_proof_ = false;
  bool authenticated_ = false;
  bool parrots_nonce_ = false;
};

// The TLS 1.2 hello's session id: the site picks the curve only later, so there is a key for each
// that it may pick, and a tag of each in the id.
class CurveKeys {
 public:
  Status Generate() {
    for (const uint16_t group : kTls12Groups) keys_.push_back(TRY(tls::KeyShare::Generate(group)));
    return {};
  }

  void Seal(const Key& key, tls::ClientHello& hello) const {
    std::vector<CurveKey> curves;
    for (const tls::KeyShare& share : keys_) curves.push_back({share.group(), share.public_key()});
    const Bytes* ticket = hello.extensions.Find(tls::extension::kSessionTicket);
    PutCurveTags(key, hello.session_id, curves, ticket != nullptr ? ByteView(*ticket) : ByteView());
  }

  // On another curve the key is a fresh one, and the site's proof will be missing.
  Result<tls::KeyAgreement> Agree(uint16_t group, ByteView server_key) const {
    for (const tls::KeyShare& share : keys_) {
      if (share.group() == group)
        return tls::KeyAgreement{share.public_key(), TRY(share.Agree(server_key))};
    }
    crypto::Encapsulation fresh = TRY(tls::AnswerKeyShare(group, server_key));
    return tls::KeyAgreement{std::move(fresh.ciphertext), std::move(fresh.secret)};
  }

 private:
  std::vector<tls::KeyShare> keys_;
};

}  // namespace

Result<VersionHint> ParseVersionHint(std::string_view text) {
  if (EqualsIgnoreCase(text, "tls12")) return VersionHint::kTls12;
  if (EqualsIgnoreCase(text, "tls13")) return VersionHint::kTls13;
  return Fail("invalid version hint: should be either tls12 or tls13");
}

Result<StreamPtr> Client(const Context& ctx, StreamPtr stream, const ClientOptions& options) {
  const Key key = DeriveKey(options.password);
  const bool tls12 = options.version == VersionHint::kTls12;
  CurveKeys curves;
  tls::ClientConfig config = options.tls;
  config.min_version = tls12 ? tls::kVersionTls12 : tls::kVersionTls13;
  config.max_version = tls::kVersionTls13;
  if (tls12) {
    TRY(curves.Generate());
    config.answer_key_exchange = [&curves](uint16_t group, ByteView server_key) {
      return curves.Agree(group, server_key);
    };
  }
  config.seal_hello = [&](tls::ClientHello& hello, const auto&) -> Status {
    hello.session_id.resize(32);
    platform::FillRandom(hello.session_id);
    if (tls12) {
      curves.Seal(key, hello);
    } else {
      CopyBytes(hello.session_id, SessionIdTag(key, hello));
    }
    return {};
  };
  const BufferedConnPtr raw = NewBufferedConn(std::move(stream));
  ProvingChannel channel(raw, key);
  uint16_t suite = 0;
  TRY(SetupContextForConn(ctx, *raw, [&]() -> Status {
    suite = TRY(tls::RunClientHandshake(channel, config)).state.cipher_suite;
    return channel.Flush();
  }));
  if (!channel.authenticated()) return Fail(kErrNotAuthenticated);
  RecordAuth send(key, channel.server_random(), Direction::kClientToServer);
  RecordAuth receive(key, channel.server_random(), Direction::kServerToClient);
  send.MixIntoFirst(channel.finished_record());
  if (IsTls12Gcm(suite)) send.UseExplicitNonce();
  if (channel.parrots_nonce()) receive.UseExplicitNonce();
  return NewRecordConn(raw, std::move(send), std::move(receive), {options.script, 15, true});
}

}  // namespace kestrune::restls
