#include "base/text.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/restls/restls.h"
#include "core/wire/tls/handshake.h"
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
  Status ReadChangeCipherSpec() override { return Fail("restls: TLS 1.2 is not supported"); }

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
    if (!tried_proof_ && raw.size() >= tls::kRecordHeaderSize + 16 && !server_random_.empty()) {
      tried_proof_ = true;
      Bytes undone(raw.begin(), raw.end());
      const std::array<uint8_t, 16> proof = ServerProof(key_, server_random_);
      for (size_t i = 0; i < proof.size(); ++i) undone[tls::kRecordHeaderSize + i] ^= proof[i];
      opened_ = Bytes(undone.size());
      if (Result<tls::Record> record = reader_->Open(opened_, undone)) {
        authenticated_ = true;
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
};

}  // namespace

Result<VersionHint> ParseVersionHint(std::string_view text) {
  if (EqualsIgnoreCase(text, "tls12")) return VersionHint::kTls12;
  if (EqualsIgnoreCase(text, "tls13")) return VersionHint::kTls13;
  return Fail("invalid version hint: should be either tls12 or tls13");
}

Result<StreamPtr> Client(const Context& ctx, StreamPtr stream, const ClientOptions& options) {
  if (options.version != VersionHint::kTls13) return Fail("restls: TLS 1.2 is not supported");
  const Key key = DeriveKey(options.password);
  tls::ClientConfig config = options.tls;
  config.min_version = tls::kVersionTls13;
  config.seal_hello = [&key](tls::ClientHello& hello, const auto&) -> Status {
    hello.session_id.resize(32);
    CopyBytes(hello.session_id, SessionIdTag(key, hello));
    platform::FillRandom(MutableBytes(hello.session_id).subspan(16));
    return {};
  };
  const BufferedConnPtr raw = NewBufferedConn(std::move(stream));
  ProvingChannel channel(raw, key);
  TRY(SetupContextForConn(ctx, *raw, [&]() -> Status {
    TRY(tls::RunClientHandshake(channel, config));
    return channel.Flush();
  }));
  if (!channel.authenticated()) return Fail(kErrNotAuthenticated);
  RecordAuth send(key, channel.server_random(), Direction::kClientToServer);
  send.MixIntoFirst(channel.finished_record());
  return NewRecordConn(raw, std::move(send),
                       RecordAuth(key, channel.server_random(), Direction::kServerToClient),
                       {options.script, 15, true});
}

}  // namespace kestrune::restls
