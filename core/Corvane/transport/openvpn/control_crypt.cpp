/*
 * Wraps and unwraps OpenVPN control packets under a 256-byte static key, by tls-auth or tls-crypt.
 * Each New checks the key length and cuts out subkeys for sending and for receiving, so a packet
 * opens at the peer that holds them the other way round; tls-auth without a direction uses one
 * subkey for both. Wrap and Unwrap share fixed offsets, and Unwrap returns the fields only after
 * the HMAC matches. TLSCryptV2 runs the tls-crypt code in the client role and just carries the
 * wrapped key, which DecodeTLSCryptV2ClientKey splits from the key file.
 */
#include "core/Corvane/transport/openvpn/control_crypt.h"

#include "base/text.h"
#include "core/wire/crypto/key_stream.h"
#include "core/wire/tls/pem.h"

namespace kestrune::openvpn {
namespace {

// A whole HMAC-SHA256; its first 16 bytes also serve as the counter block of AES-CTR.
constexpr size_t kTLSCryptTagSize = 32;
// Header, packet id and net time: what tls-crypt authenticates in clear.
constexpr size_t kTLSCryptClearSize = kControlHeaderSize + 8;

crypto::Secret Slice(ByteView key, size_t offset, size_t size) {
  return crypto::ToSecret(key.subspan(offset, size));
}

// CTR mode XORs the data with a key stream, so this one call both seals and opens; Unwrap relies
// on that, though the direction is fixed to encrypt.
Result<Bytes> Aes256Ctr(ByteView key, ByteView counter, ByteView data) {
  crypto::KeyStream stream = TRY(crypto::KeyStream::New(crypto::KeyStreamKind::kAesCtr,
                                                        crypto::Direction::kEncrypt, key, counter));
  Bytes out(data.size());
  stream.Apply(out, data);
  return out;
}

// Appends to whatever is there: TLSAuth starts from an empty buffer to get the 8 bytes alone,
// TLSCrypt adds them behind its 9-byte header.
void PutIdAndTime(Bytes& out, uint32_t packet_id, uint32_t net_time) {
  const size_t at = out.size();
  out.resize(at + 8);
  StoreBigEndian<uint32_t>(MutableBytes(out).subspan(at), packet_id);
  StoreBigEndian<uint32_t>(MutableBytes(out).subspan(at + 4), net_time);
}

}  // namespace

Result<std::shared_ptr<TLSAuth>> TLSAuth::New(ByteView key, std::string_view direction,
                                              crypto::Hash hash) {
  if (key.size() != kStaticKeySize) {
    return Fail("invalid tls-auth static key length {}, expected {}", key.size(), kStaticKeySize);
  }
  if (direction != "" && direction != "0" && direction != "1") {
    return Fail("invalid tls-auth key-direction {}, expected '0', '1', or ''", Quote(direction));
  }
  auto auth = std::make_shared<TLSAuth>();
  const size_t size = crypto::DigestSize(hash);
  auth->hash_ = hash;
  // Offsets of the two HMAC keys. The 64 bytes that SHA-512 takes from 192 end at 256, exactly the
  // end of the static key.
  const size_t key0 = 64;
  const size_t key1 = 192;
  // Direction "1" sends with the key at 192 and receives with the one at 64, and "0" does the
  // reverse. With "" both comparisons fail, so both ways use the key at 64.
  auth->encrypt_hmac_key_ = Slice(key, direction == "1" ? key1 : key0, size);
  auth->decrypt_hmac_key_ = Slice(key, direction == "0" ? key1 : key0, size);
  return auth;
}

Result<Bytes> TLSAuth::Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                            ByteView plain) const {
  if (header.size() != kControlHeaderSize) {
    return Fail("invalid tls-auth header length {}, expected {}", header.size(),
                kControlHeaderSize);
  }
  Bytes id_time;
  PutIdAndTime(id_time, packet_id, net_time);
  // The HMAC takes the id and time before the header, while on the wire they follow the MAC.
  // Unwrap must feed the same order or no packet would match.
  const Bytes mac = crypto::Hmac(hash_, encrypt_hmac_key_, {id_time, header, plain});
  Bytes out;
  out.reserve(header.size() + mac.size() + 8 + plain.size());
  Append(out, header);
  Append(out, mac);
  Append(out, id_time);
  Append(out, plain);
  return out;
}

Result<Unwrapped> TLSAuth::Unwrap(ByteView packet) const {
  const size_t mac_size = crypto::DigestSize(hash_);
  const size_t clear = kControlHeaderSize + mac_size + 8;
  // At least one byte of payload is required: with SHA-1 that makes 9 + 20 + 8 + 1 = 38 bytes. The
  // check also keeps the slices below within the packet.
  if (packet.size() < clear + 1) return Fail("tls-auth packet too short");
  const ByteView header = packet.first(kControlHeaderSize);
  const ByteView mac = packet.subspan(kControlHeaderSize, mac_size);
  const ByteView id_time = packet.subspan(kControlHeaderSize + mac_size, 8);
  const ByteView plain = packet.subspan(clear);
  const Bytes expected = crypto::Hmac(hash_, decrypt_hmac_key_, {id_time, header, plain});
  if (!crypto::ConstantTimeEqual(expected, mac)) return Fail("tls-auth authentication failed");
  return Unwrapped{.header = ToBytes(header),
                   .packet_id = LoadBigEndian<uint32_t>(id_time),
                   .net_time = LoadBigEndian<uint32_t>(id_time.subspan(4)),
                   .plain = ToBytes(plain)};
}

Result<std::shared_ptr<TLSCrypt>> TLSCrypt::New(ByteView key, bool client) {
  auto crypt = std::make_shared<TLSCrypt>();
  // A bad key length leaves here, so no caller gets an object without keys.
  TRY(crypt->Init(key, client));
  return crypt;
}

Status TLSCrypt::Init(ByteView key, bool client) {
  if (key.size() != kStaticKeySize) {
    return Fail("invalid tls-crypt static key length {}, expected {}", key.size(), kStaticKeySize);
  }
  // Key 0 is the server's to send with, key 1 the client's.
  const size_t ours = client ? 128 : 0;
  const size_t theirs = client ? 0 : 128;
  encrypt_cipher_key_ = Slice(key, ours, 32);
  encrypt_hmac_key_ = Slice(key, ours + 64, 32);
  decrypt_cipher_key_ = Slice(key, theirs, 32);
  decrypt_hmac_key_ = Slice(key, theirs + 64, 32);
  return {};
}

Result<Bytes> TLSCrypt::Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                             ByteView plain) const {
  if (header.size() != kControlHeaderSize) {
    return Fail("invalid tls-crypt header length {}, expected {}", header.size(),
                kControlHeaderSize);
  }
  Bytes out;
  out.reserve(kTLSCryptClearSize + kTLSCryptTagSize + plain.size());
  Append(out, header);
  PutIdAndTime(out, packet_id, net_time);
  // At this point the buffer holds just the 17 clear bytes, so the tag covers them and the
  // plaintext. It must be computed before the tag itself is appended.
  const Bytes tag = crypto::Hmac(crypto::Hash::kSha256, encrypt_hmac_key_, {out, plain});
  // The counter comes from the tag, so it changes with the header, id, time or payload, and the
  // receiver can read it from the packet.
  const Bytes sealed = TRY(Aes256Ctr(encrypt_cipher_key_, ByteView(tag).first(16), plain));
  Append(out, tag);
  Append(out, sealed);
  return out;
}

Result<Unwrapped> TLSCrypt::Unwrap(ByteView packet) const {
  if (packet.size() <= kTLSCryptClearSize + kTLSCryptTagSize) {
    return Fail("tls-crypt packet too short");
  }
  const ByteView clear = packet.first(kTLSCryptClearSize);
  const ByteView tag = packet.subspan(kTLSCryptClearSize, kTLSCryptTagSize);
  // Decryption has to come first because the tag was made over the plaintext. Until the comparison
  // below succeeds, these bytes are unverified and must not leave this method.
  const Bytes plain = TRY(Aes256Ctr(decrypt_cipher_key_, tag.first(16),
                                    packet.subspan(kTLSCryptClearSize + kTLSCryptTagSize)));
  const Bytes expected = crypto::Hmac(crypto::Hash::kSha256, decrypt_hmac_key_, {clear, plain});
  if (!crypto::ConstantTimeEqual(expected, tag)) return Fail("tls-crypt authentication failed");
  return Unwrapped{.header = ToBytes(clear.first(kControlHeaderSize)),
                   .packet_id = LoadBigEndian<uint32_t>(clear.subspan(kControlHeaderSize)),
                   .net_time = LoadBigEndian<uint32_t>(clear.subspan(kControlHeaderSize + 4)),
                   .plain = plain};
}

Result<std::shared_ptr<TLSCryptV2>> TLSCryptV2::New(ByteView client_key, ByteView wrapped_key) {
  if (client_key.size() != kStaticKeySize) {
    return Fail("invalid tls-crypt-v2 key material length {}, expected {}", client_key.size(),
                kStaticKeySize);
  }
  if (wrapped_key.empty()) return Fail("missing wrapped tls-crypt-v2 client key");
  auto crypt = std::make_shared<TLSCryptV2>();
  // The role is fixed to client, since a wrapped key is something the client sends.
  TRY(crypt->Init(client_key, true));
  crypt->wrapped_client_key_ = ToBytes(wrapped_key);
  return crypt;
}

Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text) {
  const std::vector<tls::PemBlock> blocks = tls::ParsePem(text);
  if (blocks.empty() || blocks.front().label != kTLSCryptV2ClientLabel) {
    return Fail("invalid tls-crypt-v2 client PEM");
  }
  const ByteView content = blocks.front().content;
  // A file of exactly 256 bytes holds a key but no wrapped part, so it is refused; 257 bytes leave
  // one byte as the wrapped key.
  if (content.size() <= kStaticKeySize) return Fail("tls-crypt-v2 client PEM missing wrapped key");
  return TLSCryptV2ClientKey{.key = crypto::ToSecret(content.first(kStaticKeySize)),
                             .wrapped = ToBytes(content.subspan(kStaticKeySize))};
}

}  // namespace kestrune::openvpn
