// The messages of one handshake as they pass: each one that is taken or sent enters the transcript.
#pragma once

#include "core/wire/tls/handshake.h"
#include "core/wire/tls/messages.h"

namespace kestrune::tls {

class Exchange {
 public:
  explicit Exchange(HandshakeChannel& channel) : channel_(channel) {}

  // Without the message that was only looked at.
  Transcript& transcript() { return transcript_; }

  // For a message that the peer may leave out. The next message stays to be taken.
  Result<bool> NextIs(MessageType type);
  Result<Bytes> Take();
  void Send(ByteView message);

  // The steps by which either side of TLS 1.3 proves its certificate.
  Status SendProof(Side signer, const CipherSuite& suite, const PrivateKey& key,
                   const CodeList& accepted);
  Status TakeProof(Side signer, const CipherSuite& suite, const Certificate& certificate,
                   const CodeList& offered);
  // `expected` is computed before the message is taken.
  Status TakeFinished(ByteView expected);

 private:
  HandshakeChannel& channel_;
  Transcript transcript_;
  Bytes next_;
};

}  // namespace kestrune::tls
