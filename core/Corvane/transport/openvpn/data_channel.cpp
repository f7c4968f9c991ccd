/*
 * Encrypts and decrypts OpenVPN data packets under one set of keys, with an AEAD cipher or with
 * AES-CBC plus HMAC. New picks the scheme from the cipher name and fills only that scheme's part
 * of Impl; Encrypt and Decrypt then branch on whether the AEAD member is set. Encrypt draws a
 * fresh packet id and lays out the whole packet in one buffer, while Decrypt works inside the
 * buffer it is given and returns it narrowed to the payload. The send counter and the replay
 * window share mutex_, and an id enters the window only after its packet is authenticated.
 */
#include "core/Corvane/transport/openvpn/data_channel.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>

#include "core/Corvane/transport/openvpn/packet.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/aes.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::openvpn {
namespace {

constexpr size_t kTag = crypto::Aead::kTagSize;
// The AES block size, which is also the length of the CBC IV and the unit of padding.
constexpr size_t kBlock = 16;
// One refill serves 32768 / 16 = 2048 IVs, which spares a call to the random source for each
// packet.
constexpr size_t kRandomBuffer = 32768;

bool IsAead(std::string_view cipher) {
  return cipher == "AES-128-GCM" || cipher == "AES-192-GCM" || cipher == "AES-256-GCM" ||
         cipher == "CHACHA20-POLY1305";
}

Result<crypto::Aead> NewAead(std::string_view cipher, ByteView key) {
  if (cipher == "CHACHA20-POLY1305") {
    if (key.size() != 32) return Fail("chacha20poly1305: bad key length");
    return crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, key);
  }
  if (!IsAead(cipher)) return Fail("unsupported openvpn cipher {}", cipher);
  return crypto::Aead::New(crypto::AeadKind::kAesGcm, key);
}

// The key length picks the variant, since the plain name AES-CBC gives no size: 24 bytes yield
// AES-192.
Result<const EVP_CIPHER*> CbcCipher(std::string_view cipher, size_t key_size) {
  if (cipher != "AES-CBC" && cipher != "AES-128-CBC" && cipher != "AES-192-CBC" &&
      cipher != "AES-256-CBC") {
    return Fail("unsupported openvpn cipher {}", cipher);
  }
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
  }
  return Fail("crypto/aes: invalid key size {}", key_size);
}

Result<crypto::Hash> AuthHash(std::string_view auth) {
  if (auth == "MD5") return crypto::Hash::kMd5;
  if (auth == "SHA1") return crypto::Hash::kSha1;
  if (auth == "SHA256") return crypto::Hash::kSha256;
  if (auth == "SHA384") return crypto::Hash::kSha384;
  if (auth == "SHA512") return crypto::Hash::kSha512;
  return Fail("unsupported openvpn auth \"{}\"", auth);
}

// The key is set up once in New, and Apply then changes only the IV, so packets do not pay for a
// new key schedule.
struct Cbc {
  static Result<Cbc> New(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
    Cbc cbc;
    cbc.context.reset(crypto::MustHave(EVP_CIPHER_CTX_new()));
    if (EVP_CipherInit_ex(cbc.context.get(), cipher, nullptr, key.data(), nullptr, encrypt) != 1) {
      return Fail(crypto::TakeOpenSslError());
    }
    // Encrypt writes the padding and Decrypt checks it. With OpenSSL's own padding on, decryption
    // would hold back the last block.
    EVP_CIPHER_CTX_set_padding(cbc.context.get(), 0);
    return cbc;
  }
  // In place; the size is a multiple of the block.
  void Apply(ByteView iv, MutableBytes blocks) {
    // Null cipher and key keep those already set, and -1 keeps the direction, so this call just
    // loads the IV and starts a new chain.
    crypto::Must(EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv.data(), -1) == 1);
    int written = 0;
    crypto::Must(EVP_CipherUpdate(context.get(), blocks.data(), &written, blocks.data(),
                                  static_cast<int>(blocks.size())) == 1);
  }
  crypto::CipherContext context;
};

}  // namespace

// New fills either the AEAD or the CBC members, never both.
struct DataChannel::Impl {
  // Ready-made start of each sent packet: one byte for P_DATA_V1, four with the peer id for
  // P_DATA_V2.
  Bytes header;
  // AEAD
  std::optional<crypto::Aead> send_aead;
  std::optional<crypto::Aead> recv_aead;
  // The last 8 bytes of the 12-byte nonce; they are never sent, so both ends must derive them
  // alike.
  std::array<uint8_t, 8> send_implicit_iv{};
  std::array<uint8_t, 8> recv_implicit_iv{};
  // CBC
  std::optional<Cbc> send_cbc;
  std::optional<Cbc> recv_cbc;
  // Keyed once and copied for each packet, so that one packet's bytes do not run into the next
  // one's sum.
  std::optional<crypto::HmacHasher> send_mac;
  std::optional<crypto::HmacHasher> recv_mac;
  size_t auth_size = 0;
  // Guards random and random_offset, so that no two packets are handed the same stretch of bytes.
  std::mutex random_mutex;
  Bytes random;
  size_t random_offset = 0;

  Status FillIv(MutableBytes iv) {
    const std::lock_guard lock(random_mutex);
    size_t filled = 0;
    while (filled < iv.size()) {
      if (random_offset == random.size()) {
        random.resize(kRandomBuffer);
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
          return Fail("random source failed");
        }
        random_offset = 0;
      }
      const size_t count = CopyBytes(iv.subspan(filled), ByteView(random).subspan(random_offset));
      random_offset += count;
      filled += count;
    }
    return {};
  }

  // The header and packet id of P_DATA_V2 are authenticated; of P_DATA_V1 the packet id alone.
  ByteView AdditionalData(ByteView packet, size_t header_size) const {
    return header_size == 1 ? packet.subspan(1, 4) : packet.first(header_size + 4);
  }
};

DataChannel::DataChannel(std::unique_ptr<Impl> impl, uint8_t key_id)
    : impl_(std::move(impl)), key_id_(key_id) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
DataChannel::~DataChannel() = default;

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial& material,
                                                      std::string_view cipher,
                                                      std::string_view auth, uint32_t peer_id,
                                                      uint8_t key_id) {
  auto impl = std::make_unique<Impl>();
  // AEAD ciphers authenticate by themselves, so auth is not looked at in this branch and the HMAC
  // keys supply the implicit IVs instead.
  if (IsAead(cipher)) {
    impl->send_aead = TRY(NewAead(cipher, material.send_cipher_key), "create send cipher");
    impl->recv_aead = TRY(NewAead(cipher, material.recv_cipher_key), "create recv cipher");
    if (material.send_hmac_key.size() < 8 || material.recv_hmac_key.size() < 8) {
      return Fail("openvpn implicit IV keys are too short");
    }
    CopyBytes(impl->send_implicit_iv, material.send_hmac_key);
    CopyBytes(impl->recv_implicit_iv, material.recv_hmac_key);
  } else {
    const EVP_CIPHER* send =
        TRY(CbcCipher(cipher, material.send_cipher_key.size()), "create send cipher");
    const EVP_CIPHER* recv =
        TRY(CbcCipher(cipher, material.recv_cipher_key.size()), "create recv cipher");
    impl->send_cbc = TRY(Cbc::New(send, material.send_cipher_key, true), "create send cipher");
    impl->recv_cbc = TRY(Cbc::New(recv, material.recv_cipher_key, false), "create recv cipher");
    const crypto::Hash hash = TRY(AuthHash(auth));
    impl->auth_size = crypto::DigestSize(hash);
    // The keys may be longer than the digest, of which only the first auth_size bytes are used: 32
    // for SHA256. Shorter ones must stop here, before first() cuts them.
    if (material.send_hmac_key.size() < impl->auth_size ||
        material.recv_hmac_key.size() < impl->auth_size) {
      return Fail("openvpn HMAC keys are too short");
    }
    impl->send_mac.emplace(hash, ByteView(material.send_hmac_key).first(impl->auth_size));
    impl->recv_mac.emplace(hash, ByteView(material.recv_hmac_key).first(impl->auth_size));
  }
  if (peer_id == kNoPeerId) {
    impl->header = {OpcodeKeyId(Opcode::kDataV1, key_id)};
  } else {
    // The peer id travels as 24 bits, high byte first: 0x010203 becomes 01 02 03, and higher bits
    // are dropped.
    impl->header = {OpcodeKeyId(Opcode::kDataV2, key_id), uint8_t(peer_id >> 16),
                    uint8_t(peer_id >> 8), uint8_t(peer_id)};
  }
  return std::unique_ptr<DataChannel>(new DataChannel(std::move(impl), key_id));
}

// The result is the offset where the packet id starts in an AEAD packet, or the HMAC in a CBC one.
Result<size_t> DataPacketHeaderSize(ByteView packet) {
  if (packet.empty()) return Fail("empty openvpn data packet");
  const Opcode opcode = OpcodeOf(packet[0]);
  if (opcode == Opcode::kDataV1) return size_t{1};
  if (opcode == Opcode::kDataV2) {
    if (packet.size() < 4) return Fail("openvpn P_DATA_V2 packet missing peer id");
    return size_t{4};
  }
  return Fail("not an openvpn data packet: {}", OpcodeName(opcode));
}

Result<Buffer> DataChannel::Encrypt(std::initializer_list<ByteView> parts) {
  uint32_t id;
  {
    const std::lock_guard lock(mutex_);
    // A packet id must never repeat under one key: the client ends before it would.
    if (send_packet_id_ == UINT32_MAX) return Fail(kErrPacketIdExhausted);
    // Taken under the lock, so concurrent senders get different ids. UINT32_MAX is the last one
    // given out, and an id stays spent even if a later step fails.
    id = ++send_packet_id_;
  }
  Impl& impl = *impl_;
  const size_t h = impl.header.size();
  size_t size = 0;
  for (const ByteView part : parts) size += part.size();
  if (impl.send_aead) {
    // Room for two tags: Seal leaves its tag behind the ciphertext, but the packet carries it in
    // front. With a 4-byte header and 100 bytes of data, 140 bytes are allocated and 124 are kept.
    Buffer out(h + 4 + kTag + size + kTag);
    const MutableBytes bytes = out.span();
    CopyBytes(bytes, impl.header);
    StoreBigEndian<uint32_t>(bytes.subspan(h), id);
    size_t at = h + 4 + kTag;
    for (const ByteView part : parts) at += CopyBytes(bytes.subspan(at), part);
    // The packet id followed by the implicit IV. As the id does not repeat under a key, neither
    // does the nonce, which these ciphers depend on.
    std::array<uint8_t, 12> nonce;
    StoreBigEndian<uint32_t>(nonce, id);
    CopyBytes(MutableBytes(nonce).subspan(4), impl.send_implicit_iv);
    const MutableBytes plain = bytes.subspan(h + 4 + kTag, size);
    // Encrypts in place: the output starts where the plaintext does and runs 16 bytes further for
    // the tag.
    impl.send_aead->Seal(bytes.subspan(h + 4 + kTag), nonce, plain, impl.AdditionalData(bytes, h));
    // The tag goes before the ciphertext.
    std::copy_n(bytes.begin() + h + 4 + kTag + size, kTag, bytes.begin() + h + 4);
    out.Truncate(h + 4 + kTag + size);
    return out;
  }
  const size_t a = impl.auth_size;
  // The packet id is encrypted too, hence the 4. For 100 bytes, 104 % 16 = 8 gives 8 bytes of
  // padding; for 12 bytes the block is already full and a whole block of 16 is added, so there is
  // always a last byte to read the length from.
  const size_t padding = kBlock - (size + 4) % kBlock;
  Buffer out(h + a + kBlock + 4 + size + padding);
  const MutableBytes bytes = out.span();
  CopyBytes(bytes, impl.header);
  const MutableBytes iv = bytes.subspan(h + a, kBlock);
  TRY(impl.FillIv(iv));
  const MutableBytes body = bytes.subspan(h + a + kBlock);
  StoreBigEndian<uint32_t>(body, id);
  size_t at = 4;
  for (const ByteView part : parts) at += CopyBytes(body.subspan(at), part);
  // Each padding byte holds the padding length, which Decrypt verifies byte by byte.
  std::fill(body.begin() + at, body.end(), static_cast<uint8_t>(padding));
  impl.send_cbc->Apply(iv, body);
  crypto::HmacHasher mac = *impl.send_mac;
  // The sum covers the IV and the ciphertext, so it must follow the encryption.
  const Bytes sum = mac.Update(bytes.subspan(h + a)).Sum();
  CopyBytes(bytes.subspan(h, a), sum);
  return out;
}

// Call this only after authentication: otherwise a forged packet could mark an id as seen and get
// the genuine one refused.
Status DataChannel::AcceptPacketId(uint32_t id) {
  const std::lock_guard lock(mutex_);
  if (!recv_window_.Accept(id)) return Fail("openvpn replayed data packet id {}", id);
  return {};
}

Result<Buffer> DataChannel::Decrypt(Buffer packet) {
  const size_t h = TRY(DataPacketHeaderSize(packet.view()));
  Impl& impl = *impl_;
  const MutableBytes bytes = packet.span();
  if (impl.recv_aead) {
    if (bytes.size() < h + 4 + kTag + 1) return Fail("openvpn data packet too short");
    const uint32_t id = LoadBigEndian<uint32_t>(bytes.subspan(h));
    const size_t size = bytes.size() - h - 4 - kTag;
    // The ciphertext moves in front of its tag, where the cipher wants it.
    std::array<uint8_t, kTag> tag;
    // The tag is saved first because the move overwrites its place. With a 4-byte header the
    // ciphertext goes from offset 24 to 8, and the tag then follows it.
    CopyBytes(tag, bytes.subspan(h + 4, kTag));
    // Source and destination overlap once there are more than 16 bytes, so memcpy would not do.
    std::memmove(bytes.data() + h + 4, bytes.data() + h + 4 + kTag, size);
    CopyBytes(bytes.subspan(h + 4 + size), tag);
    std::array<uint8_t, 12> nonce;
    StoreBigEndian<uint32_t>(nonce, id);
    CopyBytes(MutableBytes(nonce).subspan(4), impl.recv_implicit_iv);
    const MutableBytes sealed = bytes.subspan(h + 4);
    TRY(impl.recv_aead->Open(sealed, nonce, sealed, impl.AdditionalData(bytes, h)));
    TRY(AcceptPacketId(id));
    // This length still counts the header and packet id, so the end is cut before the front is
    // advanced.
    packet.Truncate(h + 4 + size);
    packet.Advance(h + 4);
    return packet;
  }
  const size_t a = impl.auth_size;
  // HMAC, IV and at least one block of ciphertext: with a 1-byte header and SHA1, 1 + 20 + 32 = 53
  // bytes.
  if (bytes.size() < h + a + 2 * kBlock) return Fail("openvpn CBC data packet too short");
  crypto::HmacHasher mac = *impl.recv_mac;
  const Bytes sum = mac.Update(bytes.subspan(h + a)).Sum();
  // Checked before anything is decrypted, so the padding errors below can arise only for packets
  // that carry a valid HMAC.
  if (!crypto::ConstantTimeEqual(sum, bytes.subspan(h, a))) {
    return Fail("openvpn CBC data packet HMAC authentication failed");
  }
  const size_t body_size = bytes.size() - h - a - kBlock;
  // With OpenSSL's padding off, a trailing partial block would never come out of the cipher.
  if (body_size % kBlock != 0) return Fail("invalid openvpn CBC ciphertext length");
  const MutableBytes body = bytes.subspan(h + a + kBlock);
  impl.recv_cbc->Apply(bytes.subspan(h + a, kBlock), body);
  // A body of 112 bytes that ends in eight bytes of value 8 leaves 104: the 4-byte packet id and
  // 100 bytes of data.
  const uint8_t padding = body.back();
  if (padding == 0 || padding > kBlock || padding > body.size() ||
      !std::all_of(body.end() - padding, body.end(), [&](uint8_t b) { return b == padding; })) {
    return Fail("invalid openvpn CBC padding");
  }
  const size_t plain = body.size() - padding;
  // A single block made up of padding alone leaves 0 bytes, too few to read an id from.
  if (plain < 4) return Fail("openvpn CBC plaintext missing packet id");
  // In CBC mode the id lies inside the ciphertext, so the replay check has to wait until here.
  TRY(AcceptPacketId(LoadBigEndian<uint32_t>(body)));
  packet.Truncate(h + a + kBlock + plain);
  packet.Advance(h + a + kBlock + 4);
  return packet;
}

}  // namespace kestrune::openvpn
