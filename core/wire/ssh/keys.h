// Keys for public-key login and the check of a host's signature.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::ssh {

class PrivateKey {
 public:
  static Result<PrivateKey> Parse(std::string_view text, std::string_view passphrase);
  const Bytes& PublicBlob() const { return public_blob_; }
  std::vector<std::string> SignatureAlgorithms() const { return {"ssh-ed25519"}; }
  Result<Bytes> Sign(std::string_view algorithm, ByteView data) const;

 private:
  Bytes public_blob_;
  Bytes seed_;
};

// The host's signature blob over data, checked with its host key blob.
Status VerifySignature(std::string_view algorithm, ByteView host_key_blob, ByteView signature_blob,
                       ByteView data);

}  // namespace kestrune::ssh
