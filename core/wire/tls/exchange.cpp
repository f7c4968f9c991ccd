#include "core/wire/tls/exchange.h"

#include "core/wire/tls/signature.h"

namespace kestrune::tls {

Result<bool> Exchange::NextIs(MessageType type) {
  if (next_.empty()) next_ = TRY(channel_.ReadMessage());
  return IsMessage(next_, type);
}

Result<Bytes> Exchange::Take() {
  if (next_.empty()) next_ = TRY(channel_.ReadMessage());
  transcript_.Add(next_);
  return std::exchange(next_, {});
}

void Exchange::Send(ByteView message) {
  transcript_.Add(message);
  channel_.WriteMessage(message);
}

Status Exchange::SendProof(Side signer, const CipherSuite& suite, const PrivateKey& key,
                           const CodeList& accepted) {
  const Bytes content = SignedContent(signer, transcript_.Hash(suite));
  const Signature signature = TRY(Sign(kVersionTls13, key, accepted, content));
  Send(MakeCertificateVerify(signature));
  return {};
}

Status Exchange::TakeProof(Side signer, const CipherSuite& suite, const Certificate& certificate,
                           const CodeList& offered) {
  const Bytes content = SignedContent(signer, transcript_.Hash(suite));
  const Bytes message = TRY(Take());
  const Signature signature = TRY(ParseCertificateVerify(message));
  return VerifySignature(kVersionTls13, certificate, offered, content, signature);
}

Status Exchange::TakeFinished(ByteView expected) {
  const Bytes message = TRY(Take());
  return CheckFinished(message, expected);
}

}  // namespace kestrune::tls
