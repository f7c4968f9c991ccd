// OpenSSH's signatures of files (`ssh-keygen -Y sign`), which wrap the same signature blob as a
// login does: a test checks our signatures with OpenSSH's tools this way, and OpenSSH's with ours.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"
#include "core/wire/crypto/digest.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {

inline constexpr std::string_view kFileSignatureMagic = "SSHSIG";

// What the key signs for a file signature of the message in the namespace: the magic, the
// namespace, and the message's SHA-512.
inline Bytes FileSignatureData(std::string_view name_space, std::string_view message) {
  ByteWriter data;
  data.Put(kFileSignatureMagic)
      .Prefixed(4, AsBytes(name_space))
      .Prefixed(4, ByteView())
      .Prefixed(4, AsBytes("sha512"))
      .Prefixed(4, crypto::Digest(crypto::Hash::kSha512, {AsBytes(message)}));
  return data.Take();
}

// The armoured file signature, with the signature blob made over FileSignatureData.
inline std::string ArmourFileSignature(ByteView public_blob, std::string_view name_space,
                                       ByteView signature_blob) {
  ByteWriter file;
  file.Put(kFileSignatureMagic)
      .U32(1)
      .Prefixed(4, public_blob)
      .Prefixed(4, AsBytes(name_space))
      .Prefixed(4, ByteView())
      .Prefixed(4, AsBytes("sha512"))
      .Prefixed(4, signature_blob);
  const std::string text = Base64Encode(file.view());
  std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t at = 0; at < text.size(); at += 70) armoured += text.substr(at, 70) + "\n";
  return armoured + "-----END SSH SIGNATURE-----\n";
}

// The signature blob of an armoured file signature. Text that is not one ends the test.
inline Bytes FileSignatureBlob(std::string_view armoured) {
  const size_t begin = armoured.find('\n') + 1;
  const size_t end = armoured.find("-----END");
  const Bytes file = Must(Base64Decode(armoured.substr(begin, end - begin)));
  ByteReader reader(file);
  Must(reader.Skip(kFileSignatureMagic.size() + 4));
  for (int field = 0; field < 4; ++field) Must(reader.Prefixed(4));
  return ToBytes(Must(reader.Prefixed(4)));
}

}  // namespace kestrune::test
