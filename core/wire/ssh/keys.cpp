#include "core/wire/ssh/keys.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/curve25519.h"

namespace kestrune::ssh {

// Only unencrypted ed25519 keys in OpenSSH's format, for now.
Result<PrivateKey> PrivateKey::Parse(std::string_view text, std::string_view) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t begin = text.find(kBegin);
  const size_t end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos) {
    return Fail("ssh: unsupported private key");
  }
  std::string base64;
  for (const char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') base64 += c;
  }
  const Bytes decoded = TRY(Base64Decode(base64));
  ByteReader reader(decoded);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (AsText(TRY(reader.Take(kMagic.size()))) != kMagic) return Fail("ssh: damaged private key");
  if (AsText(TRY(reader.Prefixed(4))) != "none")
    return Fail("ssh: encrypted keys are not read yet");
  TRY(reader.Prefixed(4));
  TRY(reader.Prefixed(4));
  TRY(reader.U32());
  PrivateKey key;
  key.public_blob_ = ToBytes(TRY(reader.Prefixed(4)));
  ByteReader secret(TRY(reader.Prefixed(4)));
  TRY(secret.U64());
  if (AsText(TRY(secret.Prefixed(4))) != "ssh-ed25519") return Fail("ssh: unsupported private key");
  TRY(secret.Prefixed(4));
  const ByteView both = TRY(secret.Prefixed(4));
  if (both.size() != 64) return Fail("ssh: damaged private key");
  key.seed_ = ToBytes(both.first(32));
  return key;
}

Result<Bytes> PrivateKey::Sign(std::string_view algorithm, ByteView data) const {
  if (algorithm != "ssh-ed25519") return Fail("ssh: unsupported signature {}", algorithm);
  ByteWriter blob;
  blob.Prefixed(4, AsBytes(algorithm)).Prefixed(4, crypto::Ed25519Sign(seed_, data));
  return blob.Take();
}

Status VerifySignature(std::string_view algorithm, ByteView host_key_blob, ByteView signature_blob,
                       ByteView data) {
  ByteReader key(host_key_blob);
  ByteReader signature(signature_blob);
  if (algorithm != "ssh-ed25519" || AsText(TRY(key.Prefixed(4))) != algorithm ||
      AsText(TRY(signature.Prefixed(4))) != algorithm) {
    return Fail("ssh: unsupported host key {}", algorithm);
  }
  if (!crypto::Ed25519Verify(TRY(key.Prefixed(4)), data, TRY(signature.Prefixed(4)))) {
    return Fail("ssh: the host's signature is wrong");
  }
  return {};
}

}  // namespace kestrune::ssh
