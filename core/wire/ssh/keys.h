// Keys of SSH's public-key algorithms: a client's private key read from its file, the signatures it
// makes to log in, and the check of the signature with which a server proves its host key. The
// kinds are Ed25519, ECDSA on the NIST curves P-256, P-384 and P-521, and RSA.
//
// A PrivateKey is immutable once parsed: copies share it, and any number of tasks may sign with it
// at once. Its secret is wiped from memory when the last copy goes. No error names the passphrase
// or any part of a key's secret.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrune::ssh {

// The key is encrypted and no passphrase was given.
inline constexpr ErrorCode kErrPassphraseNeeded{
    "ssh: the private key is encrypted: its passphrase is needed"};
// The passphrase does not open the key, or the encrypted part was damaged.
inline constexpr ErrorCode kErrWrongPassphrase{"ssh: wrong passphrase for the private key"};
// The text is not a private key, or one that is cut short or whose parts disagree.
inline constexpr ErrorCode kErrDamagedKey{"ssh: damaged private key"};
// A key of a kind that we cannot use, or one kept under a cipher that we do not have.
inline constexpr ErrorCode kErrUnsupportedKey{"ssh: unsupported private key"};
// The server's signature does not prove the host key, or is not one that the algorithm makes.
inline constexpr ErrorCode kErrBadSignature{"ssh: the host key's signature does not verify"};

class PrivateKey {
 public:
  // OpenSSH's own format ("openssh-key-v1", plain or encrypted with bcrypt_pbkdf and AES) or PEM
  // (PKCS#1, PKCS#8 and SEC1, each also encrypted). The passphrase is ignored when the key is not
  // encrypted. Takes as long as the key file's bcrypt rounds ask for.
  static Result<PrivateKey> Parse(std::string_view text, std::string_view passphrase);

  // The key's type as its public key names it: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa".
  const std::string& Type() const;
  // The public key in its wire form, as sent in a publickey request.
  const Bytes& PublicBlob() const;
  // The algorithms it signs with, best first. An RSA key gives "rsa-sha2-512", "rsa-sha2-256" and
  // last "ssh-rsa", whose SHA-1 is only for a server that takes nothing else.
  std::vector<std::string> SignatureAlgorithms() const;
  // The signature blob: the algorithm's name and the signature, as a publickey request carries it.
  Result<Bytes> Sign(std::string_view algorithm, ByteView data) const;

 private:
  struct State;
  explicit PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

// Checks the server's signature blob over `data` with its host key blob. The algorithm is the
// host-key algorithm that was negotiated, which the signature must name: "ssh-ed25519",
// "ecdsa-sha2-nistp256", -384, -521, "rsa-sha2-512", "rsa-sha2-256", or "ssh-rsa" (SHA-1).
Status VerifySignature(std::string_view algorithm, ByteView host_key_blob, ByteView signature_blob,
                       ByteView data);

}  // namespace kestrune::ssh
