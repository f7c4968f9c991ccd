// The extensions by which a TLS 1.3 client resumes with a key from an earlier connection: the
// pre_shared_key offer (identities and their binders) and the server's choice among them, and the
// key-exchange modes that the client allows.
#pragma once

#include <vector>

#include "core/wire/tls/cipher_suite.h"
#include "core/wire/tls/extensions.h"

namespace kestrune::tls {

// The one mode that we offer and accept: the key goes together with a fresh key exchange.
inline constexpr uint8_t kPskDheKe = 1;

struct PskIdentity {
  Bytes identity;  // a ticket, for resumption
  uint32_t obfuscated_ticket_age = 0;
};

struct PskOffer {
  static Result<PskOffer> Decode(ByteView body);
  Bytes Encode() const;
  // How many bytes at the end of the hello the binders take, their list's length included. The
  // binders sign the hello without these.
  size_t BindersSize() const;

  std::vector<PskIdentity> identities;
  std::vector<Bytes> binders;  // one for each identity
};

// The server's answer: the index of the identity it took.
Result<uint16_t> DecodeSelectedIdentity(ByteView body);
Bytes EncodeSelectedIdentity(uint16_t index);

Result<Bytes> DecodePskModes(ByteView body);
Bytes EncodePskModes(ByteView modes);

// The binder of one identity: `binder_key` is that of KeySchedule's early secret, and `messages`
// the transcript up to the hello with its binders cut off.
Bytes PskBinder(const CipherSuite& suite, ByteView binder_key, ByteView messages);

}  // namespace kestrune::tls
