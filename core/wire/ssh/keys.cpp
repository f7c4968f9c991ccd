#include "core/wire/ssh/keys.h"

#include "core/wire/crypto/curve25519.h"

namespace kestrune::ssh {

Result<PrivateKey> PrivateKey::Parse(std::string_view, std::string_view) {
  return Fail("ssh: private keys are not read yet");
}

Result<Bytes> PrivateKey::Sign(std::string_view, ByteView) const {
  return Fail("ssh: private keys are not read yet");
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
