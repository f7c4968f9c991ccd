#include "core/wire/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>

#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/secret.h"
#include "platform/random.h"

namespace kestrune::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

void Check(int ok) {
  if (ok != 1) throw std::runtime_error("BLAKE2s failed");
}

const Key& InitialChainingKey() {
  static const Key key = Hash({AsBytes(kConstruction)});
  return key;
}

const Key& InitialHash() {
  static const Key hash = Hash({InitialChainingKey(), AsBytes(kIdentifier)});
  return hash;
}

void MixHash(Key& hash, ByteView data) { hash = Hash({hash, data}); }

// ChaCha20-Poly1305 with the counter nonce; the handshake only ever uses counter 0.
std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  StoreLittleEndian<uint64_t>(MutableBytes(nonce).subspan(4), counter);
  return nonce;
}

void Seal(const Key& key, MutableBytes out, ByteView plain, ByteView aad) {
  crypto::Aead aead = *crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, key);
  aead.Seal(out, CounterNonce(0), plain, aad);
}

Status Open(const Key& key, MutableBytes out, ByteView sealed, ByteView aad) {
  crypto::Aead aead = *crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, key);
  TRY(aead.Open(out, CounterNonce(0), sealed, aad));
  return {};
}

Result<Key> Agree(const Key& private_key, ByteView public_key) {
  const crypto::Secret shared = TRY(crypto::X25519(private_key, public_key));
  Key key;
  CopyBytes(key, shared);
  return key;
}

struct Wiper {
  Key& key;
  ~Wiper() { crypto::Wipe(key); }
};

}  // namespace

Key Hash(crypto::Pieces message) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(context, EVP_blake2s256(), nullptr));
  for (const ByteView piece : message) Check(EVP_DigestUpdate(context, piece.data(), piece.size()));
  Key digest;
  Check(EVP_DigestFinal_ex(context, digest.data(), nullptr));
  EVP_MD_CTX_free(context);
  return digest;
}

MacBytes Mac(ByteView key, crypto::Pieces message) {
  // Looked up once: the handshake keeps asking.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (algorithm == nullptr) throw std::runtime_error("BLAKE2SMAC is missing");
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  size_t size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(context, key.data(), key.size(), params));
  for (const ByteView piece : message) Check(EVP_MAC_update(context, piece.data(), piece.size()));
  MacBytes mac;
  size_t written = 0;
  Check(EVP_MAC_final(context, mac.data(), &written, mac.size()));
  EVP_MAC_CTX_free(context);
  return mac;
}

Key Hmac(ByteView key, crypto::Pieces message) {
  std::array<uint8_t, 64> inner_pad{};
  std::array<uint8_t, 64> outer_pad{};
  const Key short_key = key.size() > 64 ? Hash({key}) : Key{};
  const ByteView used = key.size() > 64 ? ByteView(short_key) : key;
  CopyBytes(inner_pad, used);
  CopyBytes(outer_pad, used);
  for (uint8_t& byte : inner_pad) byte ^= 0x36;
  for (uint8_t& byte : outer_pad) byte ^= 0x5c;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(context, EVP_blake2s256(), nullptr));
  Check(EVP_DigestUpdate(context, inner_pad.data(), inner_pad.size()));
  for (const ByteView piece : message) Check(EVP_DigestUpdate(context, piece.data(), piece.size()));
  Key inner;
  Check(EVP_DigestFinal_ex(context, inner.data(), nullptr));
  EVP_MD_CTX_free(context);
  crypto::Wipe(inner_pad);
  const Key outer = Hash({outer_pad, inner});
  crypto::Wipe(outer_pad);
  return outer;
}

std::array<Key, 3> Kdf(ByteView chaining_key, ByteView input, int count) {
  Key secret = Hmac(chaining_key, {input});
  const Wiper wipe{secret};
  std::array<Key, 3> out{};
  const uint8_t one = 1;
  out[0] = Hmac(secret, {ByteView(&one, 1)});
  for (int i = 1; i < count; ++i) {
    const uint8_t n = uint8_t(i + 1);
    out[i] = Hmac(secret, {out[i - 1], ByteView(&n, 1)});
  }
  return out;
}

Key PublicKeyOf(const Key& private_key) { return crypto::X25519PublicKey(private_key); }

Key GeneratePrivateKey() {
  Key key = platform::RandomArray<32>();
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

Timestamp Now64N() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  Timestamp stamp;
  StoreBigEndian<uint64_t>(stamp, 0x400000000000000aULL + uint64_t(seconds.count()));
  StoreBigEndian<uint32_t>(MutableBytes(stamp).subspan(8), uint32_t(nanos) & ~0xFFFFFFu);
  return stamp;
}

HandshakeState::~HandshakeState() {
  crypto::Wipe(chaining);
  crypto::Wipe(hash);
  crypto::Wipe(ephemeral_private);
}

Identity MakeIdentity(const Key& private_key) {
  Identity identity{.private_key = private_key, .public_key = PublicKeyOf(private_key)};
  identity.mac1_key = Hash({AsBytes(kLabelMac1), identity.public_key});
  return identity;
}

RemoteKeys::~RemoteKeys() {
  crypto::Wipe(preshared);
  if (static_static) crypto::Wipe(*static_static);
}

RemoteKeys MakeRemoteKeys(const Identity& own, const Key& public_key, const Key& preshared) {
  RemoteKeys remote{.public_key = public_key, .preshared = preshared};
  remote.mac1_key = Hash({AsBytes(kLabelMac1), public_key});
  remote.cookie_key = Hash({AsBytes(kLabelCookie), public_key});
  if (Result<Key> shared = Agree(own.private_key, public_key)) remote.static_static = *shared;
  return remote;
}

Result<std::array<uint8_t, kInitiationSize>> CreateInitiation(const Identity& own,
                                                              const RemoteKeys& remote,
                                                              uint32_t header, uint32_t index,
                                                              const Timestamp& timestamp,
                                                              HandshakeState& state) {
  if (!remote.static_static) return Fail("invalid public key");
  std::array<uint8_t, kInitiationSize> message{};
  const MutableBytes out(message);
  StoreLittleEndian<uint32_t>(out, header);
  StoreLittleEndian<uint32_t>(out.subspan(4), index);
  state = {.chaining = InitialChainingKey(), .hash = InitialHash(), .local_index = index};
  MixHash(state.hash, remote.public_key);
  state.ephemeral_private = GeneratePrivateKey();
  const Key ephemeral = PublicKeyOf(state.ephemeral_private);
  CopyBytes(out.subspan(8, 32), ephemeral);
  state.chaining = Kdf(state.chaining, ephemeral, 1)[0];
  MixHash(state.hash, ephemeral);
  Key es = TRY(Agree(state.ephemeral_private, remote.public_key));
  const Wiper wipe_es{es};
  std::array<Key, 3> derived = Kdf(state.chaining, es, 2);
  state.chaining = derived[0];
  Key& key = derived[1];
  const Wiper wipe_key{key};
  Seal(key, out.subspan(40, 48), own.public_key, state.hash);
  MixHash(state.hash, out.subspan(40, 48));
  derived = Kdf(state.chaining, *remote.static_static, 2);
  state.chaining = derived[0];
  Seal(key, out.subspan(88, 28), timestamp, state.hash);
  MixHash(state.hash, out.subspan(88, 28));
  crypto::Wipe(key);
  return message;
}

Result<SessionKeys> ConsumeResponse(ByteView message, const Identity& own, const RemoteKeys& remote,
                                    HandshakeState& state) {
  if (message.size() != kResponseSize)
    return Fail("handshake response of {} bytes", message.size());
  HandshakeState next = state;
  next.remote_index = LoadLittleEndian<uint32_t>(message.subspan(4));
  const ByteView ephemeral = message.subspan(12, 32);
  CopyBytes(next.remote_ephemeral, ephemeral);
  next.chaining = Kdf(next.chaining, ephemeral, 1)[0];
  MixHash(next.hash, ephemeral);
  Key ee = TRY(Agree(next.ephemeral_private, ephemeral));
  const Wiper wipe_ee{ee};
  next.chaining = Kdf(next.chaining, ee, 1)[0];
  Key se = TRY(Agree(own.private_key, ephemeral));
  const Wiper wipe_se{se};
  next.chaining = Kdf(next.chaining, se, 1)[0];
  auto [chaining, tau, key] = Kdf(next.chaining, remote.preshared, 3);
  next.chaining = chaining;
  MixHash(next.hash, tau);
  std::array<uint8_t, 0> nothing;
  TRY(Open(key, nothing, message.subspan(44, 16), next.hash), "handshake response");
  crypto::Wipe(key);
  const auto [initiator_send, initiator_receive, unused] = Kdf(next.chaining, {}, 2);
  crypto::Wipe(next.ephemeral_private);
  crypto::Wipe(next.chaining);
  state = next;
  return SessionKeys{.send = initiator_send, .receive = initiator_receive};
}

Result<SeenInitiation> ConsumeInitiation(ByteView message, const Identity& own) {
  if (message.size() != kInitiationSize) {
    return Fail("handshake initiation of {} bytes", message.size());
  }
  SeenInitiation seen;
  HandshakeState& state = seen.state;
  state = {.chaining = InitialChainingKey(), .hash = InitialHash()};
  state.remote_index = LoadLittleEndian<uint32_t>(message.subspan(4));
  MixHash(state.hash, own.public_key);
  const ByteView ephemeral = message.subspan(8, 32);
  CopyBytes(state.remote_ephemeral, ephemeral);
  state.chaining = Kdf(state.chaining, ephemeral, 1)[0];
  MixHash(state.hash, ephemeral);
  Key es = TRY(Agree(own.private_key, ephemeral));
  const Wiper wipe_es{es};
  std::array<Key, 3> derived = Kdf(state.chaining, es, 2);
  state.chaining = derived[0];
  Key& key = derived[1];
  const Wiper wipe_key{key};
  TRY(Open(key, state.remote_static, message.subspan(40, 48), state.hash), "handshake initiation");
  MixHash(state.hash, message.subspan(40, 48));
  Key ss = TRY(Agree(own.private_key, state.remote_static));
  const Wiper wipe_ss{ss};
  derived = Kdf(state.chaining, ss, 2);
  state.chaining = derived[0];
  TRY(Open(key, seen.timestamp, message.subspan(88, 28), state.hash), "handshake initiation");
  MixHash(state.hash, message.subspan(88, 28));
  crypto::Wipe(key);
  return seen;
}

Result<std::array<uint8_t, kResponseSize>> CreateResponse(const RemoteKeys& remote, uint32_t header,
                                                          uint32_t index, HandshakeState& state,
                                                          SessionKeys& keys) {
  std::array<uint8_t, kResponseSize> message{};
  const MutableBytes out(message);
  StoreLittleEndian<uint32_t>(out, header);
  StoreLittleEndian<uint32_t>(out.subspan(4), index);
  StoreLittleEndian<uint32_t>(out.subspan(8), state.remote_index);
  state.local_index = index;
  state.ephemeral_private = GeneratePrivateKey();
  const Key ephemeral = PublicKeyOf(state.ephemeral_private);
  CopyBytes(out.subspan(12, 32), ephemeral);
  state.chaining = Kdf(state.chaining, ephemeral, 1)[0];
  MixHash(state.hash, ephemeral);
  Key ee = TRY(Agree(state.ephemeral_private, state.remote_ephemeral));
  const Wiper wipe_ee{ee};
  state.chaining = Kdf(state.chaining, ee, 1)[0];
  Key se = TRY(Agree(state.ephemeral_private, state.remote_static));
  const Wiper wipe_se{se};
  state.chaining = Kdf(state.chaining, se, 1)[0];
  auto [chaining, tau, key] = Kdf(state.chaining, remote.preshared, 3);
  state.chaining = chaining;
  MixHash(state.hash, tau);
  Seal(key, out.subspan(44, 16), {}, state.hash);
  MixHash(state.hash, out.subspan(44, 16));
  crypto::Wipe(key);
  const auto [initiator_send, initiator_receive, unused] = Kdf(state.chaining, {}, 2);
  keys = {.send = initiator_receive, .receive = initiator_send};
  crypto::Wipe(state.ephemeral_private);
  crypto::Wipe(state.chaining);
  return message;
}

uint32_t ReceiverIndex(MessageType type, ByteView message) {
  return LoadLittleEndian<uint32_t>(message.subspan(type == kResponse ? 8 : 4));
}

MacBytes WriteMacs(MutableBytes message, const Key& mac1_key,
                   const std::optional<MacBytes>& cookie) {
  const size_t mac1_at = message.size() - 32;
  const MacBytes mac1 = Mac(mac1_key, {message.first(mac1_at)});
  CopyBytes(message.subspan(mac1_at), mac1);
  const MacBytes mac2 = cookie ? Mac(*cookie, {message.first(mac1_at + 16)}) : MacBytes{};
  CopyBytes(message.subspan(mac1_at + 16), mac2);
  return mac1;
}

bool CheckMac1(ByteView message, const Key& mac1_key) {
  if (message.size() < 32) return false;
  const size_t mac1_at = message.size() - 32;
  const MacBytes mac1 = Mac(mac1_key, {message.first(mac1_at)});
  return crypto::ConstantTimeEqual(mac1, message.subspan(mac1_at, 16));
}

Result<MacBytes> OpenCookieReply(ByteView reply, const Key& cookie_key, const MacBytes& mac1) {
  if (reply.size() != kCookieReplySize) return Fail("cookie reply of {} bytes", reply.size());
  crypto::Aead aead = TRY(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, cookie_key));
  MacBytes cookie;
  TRY(aead.Open(cookie, reply.subspan(8, 24), reply.subspan(32, 32), mac1), "cookie reply");
  return cookie;
}

}  // namespace kestrune::wireguard
