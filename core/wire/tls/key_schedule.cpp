#include "core/wire/tls/key_schedule.h"

#include "core/wire/tls/messages.h"

namespace kestrune::tls {
namespace {

using crypto::Hash;
using crypto::Secret;

constexpr size_t kMasterSecretSize = 48;
constexpr size_t kFinished12Size = 12;

Secret DeriveSecret(Hash hash, ByteView secret, std::string_view label, ByteView messages) {
  return ExpandLabel(hash, secret, label, crypto::Digest(hash, {messages}), DigestSize(hash));
}

Secret NextStage(Hash hash, ByteView stage, ByteView input) {
  return crypto::HkdfExtract(hash, input, DeriveSecret(hash, stage, "derived", {}));
}

Secret Prf12(Hash hash, ByteView secret, std::string_view label, crypto::Pieces seeds,
             size_t size) {
  Bytes seed = ToBytes(label);
  for (const ByteView piece : seeds) Append(seed, piece);
  return crypto::PHash(hash, secret, seed, size);
}

}  // namespace

void Transcript::Restart(const CipherSuite& suite) {
  messages_ = MakeMessage(MessageType::kMessageHash, Hash(suite));
}

Result<Secret> Exporter::Export(std::string_view label, ByteView context, size_t size) const {
  if (secret.empty()) return Fail("tls: no keying material without the extended master secret");
  const Hash hash = suite->hash;
  if (suite->version == kVersionTls13) {
    return ExpandLabel(hash, DeriveSecret(hash, secret, label, {}), "exporter",
                       crypto::Digest(hash, {context}), size);
  }
  const Bytes framed = context.empty() ? Bytes() : ByteWriter().Prefixed(2, context).Take();
  return Prf12(hash, secret, label, {randoms, framed}, size);
}

Secret ExpandLabel(Hash hash, ByteView secret, std::string_view label, ByteView context,
                   size_t size) {
  ByteWriter info;
  info.U16(static_cast<uint16_t>(size));
  info.Prefixed(1, [&] { info.Put("tls13 ").Put(label); }).Prefixed(1, context);
  return crypto::HkdfExpand(hash, secret, info.view(), size);
}

EarlySecret::EarlySecret(const CipherSuite& suite, ByteView psk) : suite_(suite) {
  const Bytes zeros(DigestSize(suite.hash));
  secret_ = crypto::HkdfExtract(suite.hash, psk.empty() ? ByteView(zeros) : psk, {});
}

Secret EarlySecret::BinderKey() const {
  return DeriveSecret(suite_.hash, secret_, "res binder", {});
}

TrafficSecret EarlySecret::ClientEarlyTraffic(const Transcript& transcript) const {
  return {&suite_, DeriveSecret(suite_.hash, secret_, "c e traffic", transcript.messages())};
}

KeySchedule13::KeySchedule13(const CipherSuite& suite, ByteView shared_secret,
                             const Transcript& transcript, ByteView psk)
    : suite_(suite) {
  const Hash hash = suite.hash;
  const Bytes zeros(DigestSize(hash));
  const Secret stage = NextStage(hash, EarlySecret(suite, psk).secret(), shared_secret);
  handshake_ = {{&suite, DeriveSecret(hash, stage, "c hs traffic", transcript.messages())},
                {&suite, DeriveSecret(hash, stage, "s hs traffic", transcript.messages())}};
  master_ = NextStage(hash, stage, zeros);
}

Bytes KeySchedule13::Finished(Side side, const Transcript& transcript) const {
  const Secret& base = (side == Side::kClient ? handshake_.client : handshake_.server).secret;
  const Secret key = ExpandLabel(suite_.hash, base, "finished", {}, base.size());
  return crypto::Hmac(suite_.hash, key, {transcript.Hash(suite_)});
}

TrafficSecrets KeySchedule13::Application(const Transcript& transcript) const {
  return {{&suite_, DeriveSecret(suite_.hash, master_, "c ap traffic", transcript.messages())},
          {&suite_, DeriveSecret(suite_.hash, master_, "s ap traffic", transcript.messages())}};
}

Exporter KeySchedule13::MakeExporter(const Transcript& transcript) const {
  return {&suite_, DeriveSecret(suite_.hash, master_, "exp master", transcript.messages())};
}

Secret KeySchedule13::ResumptionMaster(const Transcript& transcript) const {
  return DeriveSecret(suite_.hash, master_, "res master", transcript.messages());
}

Secret TicketPsk(const CipherSuite& suite, ByteView resumption_master, ByteView nonce) {
  return ExpandLabel(suite.hash, resumption_master, "resumption", nonce, DigestSize(suite.hash));
}

void KeySchedule12::DeriveMaster(ByteView shared_secret, const Transcript& transcript,
                                 bool extended) {
  SetMaster(extended ? Prf12(suite_.hash, shared_secret, "extended master secret",
                             {transcript.Hash(suite_)}, kMasterSecretSize)
                     : Prf12(suite_.hash, shared_secret, "master secret",
                             {client_random_, server_random_}, kMasterSecretSize),
            extended);
}

void KeySchedule12::SetMaster(Secret master, bool extended) {
  master_ = std::move(master);
  extended_ = extended;
}

Bytes KeySchedule12::Finished(Side side, const Transcript& transcript) const {
  return ToBytes(Prf12(suite_.hash, master_,
                       side == Side::kClient ? "client finished" : "server finished",
                       {transcript.Hash(suite_)}, kFinished12Size));
}

TrafficSecrets KeySchedule12::Application() const {
  const size_t key_size = suite_.key_size, iv_size = suite_.iv_size();
  const Secret block = Prf12(suite_.hash, master_, "key expansion",
                             {server_random_, client_random_}, 2 * (key_size + iv_size));
  const auto direction = [&](size_t index) {
    const ByteView iv = ByteView(block).subspan(2 * key_size + index * iv_size, iv_size);
    Secret secret = crypto::ToSecret(ByteView(block).subspan(index * key_size, key_size));
    secret.insert(secret.end(), iv.begin(), iv.end());
    return TrafficSecret{&suite_, std::move(secret)};
  };
  return {direction(0), direction(1)};
}

Exporter KeySchedule12::MakeExporter() const {
  return {&suite_, extended_ ? master_ : Secret(),
          ByteWriter().Put(client_random_).Put(server_random_).Take()};
}

}  // namespace kestrune::tls
