/*
 * Converts the TLS 1.3 resumption extensions between wire bytes and structs, and computes the
 * binder that ties an offered key to a hello. Decoding passes through readers that refuse
 * malformed input with an alert, whereas encoding checks nothing and writes what it is given.
 * Identities and binders travel as two separate lists matched by position, so whoever fills an
 * offer keeps them paired.
 */
#include "core/wire/tls/pre_shared_key.h"

#include "core/wire/tls/key_schedule.h"

namespace kestrune::tls {
namespace {

// RFC 8446 sets this minimum; it is also the output size of SHA-256.
constexpr size_t kMinBinderSize = 32;

Result<PskOffer> ReadOffer(ByteReader& reader) {
  PskOffer offer;
  ByteReader identities(TRY(reader.Prefixed(2)));
  while (!identities.empty()) {
    PskIdentity identity;
    identity.identity = ToBytes(TRY(identities.Prefixed(2)));
    identity.obfuscated_ticket_age = TRY(identities.U32());
    if (identity.identity.empty()) return Refuse(Alert::kDecodeError, "empty PSK identity");
    offer.identities.push_back(std::move(identity));
  }
  ByteReader binders(TRY(reader.Prefixed(2)));
  while (!binders.empty()) {
    const ByteView binder = TRY(binders.Prefixed(1));
    if (binder.size() < kMinBinderSize) return Refuse(Alert::kDecodeError, "short PSK binder");
    offer.binders.push_back(ToBytes(binder));
  }
  // With no identities there is nothing to choose from, and with unequal lists some identity would
  // lack its binder or the reverse.
  if (offer.identities.empty() || offer.identities.size() != offer.binders.size()) {
    return Refuse(Alert::kIllegalParameter, "PSK identities and binders do not pair");
  }
  return offer;
}

}  // namespace

Result<PskOffer> PskOffer::Decode(ByteView body) {
  return tls::Decode(body, "pre_shared_key", ReadOffer);
}

Bytes PskOffer::Encode() const {
  ByteWriter writer;
  writer.Prefixed(2, [&] {
    for (const PskIdentity& identity : identities) {
      writer.Prefixed(2, identity.identity).U32(identity.obfuscated_ticket_age);
    }
  });
  writer.Prefixed(2, [&] {
    for (const Bytes& binder : binders) writer.Prefixed(1, binder);
  });
  return writer.Take();
}

// Mirrors the second list in Encode: two bytes for the list's length, then one length byte before
// each binder. Binders of 32 and 48 bytes give 2 + 33 + 49 = 84.
size_t PskOffer::BindersSize() const {
  size_t size = 2;
  for (const Bytes& binder : binders) size += 1 + binder.size();
  return size;
}

Result<uint16_t> DecodeSelectedIdentity(ByteView body) { return DecodeCode(body); }

Bytes EncodeSelectedIdentity(uint16_t index) { return EncodeCode(index); }

Result<Bytes> DecodePskModes(ByteView body) {
  return Decode(body, "psk_key_exchange_modes", [](ByteReader& reader) -> Result<Bytes> {
    const ByteView modes = TRY(reader.Prefixed(1));
    if (modes.empty()) return Refuse(Alert::kDecodeError, "no PSK modes");
    return ToBytes(modes);
  });
}

Bytes EncodePskModes(ByteView modes) { return ByteWriter().Prefixed(1, modes).Take(); }

// The HMAC covers the digest of `messages` and not the messages themselves. Its key is expanded to
// the length of `binder_key`.
Bytes PskBinder(const CipherSuite& suite, ByteView binder_key, ByteView messages) {
  const crypto::Secret key = ExpandLabel(suite.hash, binder_key, "finished", {}, binder_key.size());
  return crypto::Hmac(suite.hash, key, {crypto::Digest(suite.hash, {messages})});
}

}  // namespace kestrune::tls
