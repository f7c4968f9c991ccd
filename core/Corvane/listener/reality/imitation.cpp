#include "core/Corvane/listener/reality/imitation.h"

#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/mlkem.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::reality {
namespace {

using tls::ContentType;
using tls::kRecordHeaderSize;

// A first encrypted record that is longer holds the whole flight.
constexpr size_t kLongestLoneExtensions = 512;
constexpr size_t kFlightMessages = 4;
constexpr size_t kRecordOverhead = kRecordHeaderSize + 1 + crypto::Aead::kTagSize;

// Steps through the site's records, leaving them in its stream.
class RecordWalker {
 public:
  explicit RecordWalker(BufferedConn& site) : site_(site) {}

  bool NextHasBegun() const { return site_.Buffered() > offset_; }

  Result<ByteView> Next(ContentType type) {
    const ByteView header = TRY(site_.Peek(offset_ + kRecordHeaderSize)).subspan(offset_);
    const size_t size = TRY(tls::RecordSize(header));
    if (ContentType{header[0]} != type ||
        LoadBigEndian<uint16_t>(header.subspan(1)) != tls::kVersionTls12) {
      return Fail("REALITY: dest sent an unexpected record");
    }
    offset_ += size;
    return TRY(site_.Peek(offset_)).last(size);
  }

 private:
  BufferedConn& site_;
  size_t offset_ = 0;
};

Result<SiteAnswer> ReadServerHello(RecordWalker& records) {
  const ByteView record = TRY(records.Next(ContentType::kHandshake));
  SiteAnswer answer;
  answer.hello = TRY(tls::ServerHello::Parse(record.subspan(kRecordHeaderSize)));
  const Bytes* body = answer.hello.extensions.Find(tls::extension::kKeyShare);
  const uint16_t version = TRY(answer.hello.Version());
  if (version != tls::kVersionTls13 || body == nullptr ||
      tls::FindCipherSuite(version, answer.hello.suite) == nullptr) {
    return Fail("not TLS 1.3");
  }
  const auto [group, key] = TRY(tls::DecodeServerShare(*body));
  const bool hybrid = group == tls::group::kX25519MlKem768;
  if ((!hybrid && group != tls::group::kX25519) ||
      key.size() != crypto::kCurve25519KeySize + (hybrid ? crypto::kMlKemCiphertextSize : 0)) {
    return Fail("not X25519");
  }
  answer.group = group;
  return answer;
}

// Holds the encrypted flight back until it is complete, and then pads it to the site's lengths.
class PaddingChannel final : public tls::RecordChannel {
 public:
  PaddingChannel(BufferedConnPtr client, const SiteAnswer& answer)
      : RecordChannel(std::move(client)), answer_(answer) {}

  Result<Bytes> ReadMessage() override {
    if (too_short_) return Fail("REALITY: the records of dest are too short to hold ours");
    return RecordChannel::ReadMessage();
  }

  void WriteMessage(ByteView message) override {
    if (!holding_) return RecordChannel::WriteMessage(message);
    if (flight_.size() < answer_.flight.size()) flight_.emplace_back();
    Append(flight_.back(), message);
  }

  void SetWriteKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    holding_ = epoch == tls::Epoch::kHandshake;
    for (size_t i = 0; i < flight_.size(); ++i) {
      WritePadded(ContentType::kHandshake, flight_[i], answer_.flight[i]);
    }
    RecordChannel::SetWriteKeys(epoch, secret);
    if (!holding_ && answer_.ticket > 0)
      WritePadded(ContentType::kApplicationData, {}, answer_.ticket);
  }

 private:
  void WritePadded(ContentType type, ByteView content, size_t record_size) {
    too_short_ |= record_size < content.size() + kRecordOverhead;
    if (too_short_) return;
    WriteRecord(type, content,
                std::min(record_size - kRecordOverhead, tls::kMaxPlaintext) - content.size());
  }

  const SiteAnswer& answer_;
  std::vector<Bytes> flight_;
  bool holding_ = false;
  bool too_short_ = false;
};

// The certificate's key proves nothing by itself, so one serves the whole process.
struct SigningKey {
  explicit SigningKey(const crypto::Secret& seed)
      : key(tls::PrivateKey::FromEd25519Seed(seed)), public_key(crypto::Ed25519PublicKey(seed)) {}

  tls::PrivateKey key;
  crypto::Curve25519PublicKey public_key;
};

}  // namespace

Result<std::optional<SiteAnswer>> MeasureAnswer(BufferedConn& site) {
  RecordWalker records(site);
  Result<SiteAnswer> answer = ReadServerHello(records);
  if (!answer) return std::nullopt;

  TRY(records.Next(ContentType::kChangeCipherSpec));
  do {
    answer->flight.push_back(TRY(records.Next(ContentType::kApplicationData)).size());
  } while (answer->flight[0] <= kLongestLoneExtensions && answer->flight.size() < kFlightMessages);
  if (answer->flight.size() == kFlightMessages && records.NextHasBegun()) {
    answer->ticket = TRY(records.Next(ContentType::kApplicationData)).size();
  }
  return std::move(*answer);
}

Result<StreamPtr> Imitate(const BufferedConnPtr& client, const tls::RealityAuth& auth,
                          const SiteAnswer& answer) {
  static const SigningKey& signer =
      *new SigningKey(crypto::RandomSecret(crypto::kCurve25519KeySize));
  const tls::ServerConfig config{.certificate = [&]() -> Result<tls::KeyPair> {
    return tls::KeyPair{{auth.MakeCertificate(signer.public_key)}, signer.key};
  }};
  const auto take_sites_hello = [&](tls::ServerHello& hello) {
    Bytes our_share = *hello.extensions.Find(tls::extension::kKeyShare);
    hello = answer.hello;
    hello.extensions.Set(tls::extension::kKeyShare, std::move(our_share));
  };
  PaddingChannel channel(client, answer);
  return TRY(channel.Finish(tls::RunServerHandshake(channel, config,
                                                    {.suite = answer.hello.suite,
                                                     .group = answer.group,
                                                     .force_ed25519 = true,
                                                     .edit_hello = take_sites_hello})));
}

}  // namespace kestrune::reality
