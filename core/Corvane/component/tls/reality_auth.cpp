#include "core/Corvane/component/tls/reality_auth.h"

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/mlkem.h"

namespace kestrune::tls {
namespace {

// 26.3.27. Servers may refuse a client that claims a lower one.
constexpr std::array<uint8_t, 3> kClientVersion = {26, 3, 27};
constexpr size_t kSessionIdSize = 32;
// The hello's random is first the salt of the key, and then the nonce of the token.
constexpr size_t kSaltSize = 20;

// The DER around the key and the mark: serial 0, no names, dates in year 1.
constexpr std::string_view kBeforeKey =
    "3081af3063a003020102020100300506032b657030003022180f30303031303130313030303030305a180f30303031"
    "303130313030303030305a3000302a300506032b6570032100";
constexpr std::string_view kBeforeMark = "300506032b6570034100";

Bytes WithoutSessionId(ClientHello hello) {
  hello.session_id.assign(kSessionIdSize, 0);
  return hello.Marshal();
}

crypto::Aead TokenCipher(ByteView key) {
  return crypto::Aead::New(crypto::AeadKind::kAesGcm, key).value();
}

}  // namespace

Result<RealityAuth> RealityAuth::Agree(ByteView private_key, ByteView public_key,
                                       const ClientHello& hello) {
  const crypto::Secret shared = TRY(crypto::X25519(private_key, public_key));
  return RealityAuth(crypto::Hkdf(crypto::Hash::kSha256, shared,
                                  ByteView(hello.random).first(kSaltSize), AsBytes("REALITY"), 32));
}

Bytes RealityAuth::ClientKey(const ClientHello& hello) {
  if (Bytes plain = hello.Share(group::kX25519); !plain.empty()) return plain;
  const Bytes hybrid = hello.Share(group::kX25519MlKem768);
  return ToBytes(
      ByteView(hybrid).subspan(std::min(hybrid.size(), crypto::kMlKemEncapsulationKeySize)));
}

void RealityAuth::Seal(const RealityToken& token, ClientHello& hello) const {
  ByteWriter plain;
  plain.Put(kClientVersion).U8(0).U32(token.unix_time).Put(token.short_id);
  hello.session_id = TokenCipher(key_).SealCopy(ByteView(hello.random).subspan(kSaltSize),
                                                plain.view(), WithoutSessionId(hello));
}

std::optional<RealityToken> RealityAuth::Open(const ClientHello& hello) const {
  if (hello.session_id.size() != kSessionIdSize) return std::nullopt;
  const Result<Bytes> plain = TokenCipher(key_).OpenCopy(ByteView(hello.random).subspan(kSaltSize),
                                                         hello.session_id, WithoutSessionId(hello));
  if (!plain) return std::nullopt;
  RealityToken token{.unix_time = LoadBigEndian<uint32_t>(ByteView(*plain).subspan(4))};
  CopyBytes(token.short_id, ByteView(*plain).subspan(8));
  return token;
}

Bytes RealityAuth::Mark(ByteView ed25519_key) const {
  return crypto::Hmac(crypto::Hash::kSha512, key_, {ed25519_key});
}

Certificate RealityAuth::MakeCertificate(ByteView ed25519_key) const {
  ByteWriter der;
  der.Put(HexDecode(kBeforeKey).value()).Put(ed25519_key);
  der.Put(HexDecode(kBeforeMark).value()).Put(Mark(ed25519_key));
  return Certificate::Parse(der.view()).value();
}

bool RealityAuth::IsMarked(const Certificate& certificate) const {
  const Bytes key = certificate.Ed25519Key();
  if (key.empty()) return false;
  const Bytes mark = Mark(key);
  const Bytes der = certificate.Der();
  return der.size() >= mark.size() &&
         crypto::ConstantTimeEqual(ByteView(der).last(mark.size()), mark);
}

}  // namespace kestrune::tls
