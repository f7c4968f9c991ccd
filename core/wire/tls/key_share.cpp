/*
 * Both halves of an ephemeral key exchange, giving the public bytes to send and the secret the two
 * sides then share. The opening side calls Generate, sends public_key() and passes the reply to
 * Agree; the other side does both steps in AnswerKeyShare. NIST curves go through OpenSSL keys,
 * while the hybrid group joins an ML-KEM part and an X25519 part, ML-KEM first. Peer input that
 * can't be used ends in an illegal_parameter refusal.
 */
#include "core/wire/tls/key_share.h"

#include <openssl/err.h>

#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/tls/alert.h"

namespace kestrune::tls {
namespace {

using crypto::kCurve25519KeySize;
using crypto::MustHave;
using crypto::Secret;

constexpr uint8_t kUncompressedPoint = 4;

Failure InvalidShare() { return Refuse(Alert::kIllegalParameter, "invalid key share"); }

const char* CurveName(uint16_t id) {
  if (id == group::kP256) return "P-256";
  if (id == group::kP384) return "P-384";
  return id == group::kP521 ? "P-521" : nullptr;
}

Result<Secret> AgreeOnCurve(EVP_PKEY* key, ByteView point) {
  const crypto::OwnedKey peer(MustHave(EVP_PKEY_new()));
  const crypto::OwnedKeyContext context(MustHave(EVP_PKEY_CTX_new(key, nullptr)));
  // Bits rounded up to whole bytes: P-521 gives (521 + 7) / 8 = 66. ECDH output keeps its leading
  // zeros, so the secret fills this size exactly.
  Secret shared((EVP_PKEY_get_bits(key) + 7) / 8);
  size_t size = shared.size();
  // Decoding checks that the point is on the curve, and these curves have no small subgroups.
  if (point.empty() || point[0] != kUncompressedPoint ||
      EVP_PKEY_copy_parameters(peer.get(), key) <= 0 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), point.data(), point.size()) <= 0 ||
      EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) <= 0 ||
      EVP_PKEY_derive(context.get(), shared.data(), &size) <= 0) {
    // The error queue belongs to the thread, so what a bad point leaves there could be blamed on a
    // later OpenSSL call.
    ERR_clear_error();
    return InvalidShare();
  }
  return shared;
}

Secret Join(Secret first, const Secret& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

Result<KeyShare> KeyShare::Generate(uint16_t group, ByteView x25519_key) {
  KeyShare share(group);
  if (const char* curve = CurveName(group)) {
    // The deleter is stored in the shared_ptr, so the header gets by with a forward declaration of
    // the key type.
    share.curve_key_.reset(MustHave(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)),
                           EVP_PKEY_free);
    uint8_t* point = nullptr;
    // The call allocates the encoded point, which is copied and then freed here.
    const size_t size = EVP_PKEY_get1_encoded_public_key(share.curve_key_.get(), &point);
    share.public_key_.assign(MustHave(point), point + size);
    OPENSSL_free(point);
    return share;
  }
  if (group == group::kX25519MlKem768) {
    share.mlkem_key_ = crypto::MlKemKey::Generate();
    share.public_key_ = share.mlkem_key_->encapsulation_key();
  } else if (group != group::kX25519) {
    return Refuse(Alert::kHandshakeFailure, fmt::format("unsupported group {:#06x}", group));
  }
  share.x25519_key_ =
      x25519_key.empty() ? crypto::RandomSecret(kCurve25519KeySize) : crypto::ToSecret(x25519_key);
  // Appends, so in the hybrid group the X25519 key follows the encapsulation key; alone it is the
  // whole public key.
  Append(share.public_key_, crypto::X25519PublicKey(share.x25519_key_));
  return share;
}

Result<Secret> KeyShare::Agree(ByteView answer) const {
  if (curve_key_) return AgreeOnCurve(curve_key_.get(), answer);
  const size_t ciphertext_size = mlkem_key_ ? crypto::kMlKemCiphertextSize : 0;
  // The exact length keeps first() and last() below in range and apart: 1088 + 32 = 1120 bytes for
  // the hybrid, 32 for plain X25519.
  if (answer.size() != ciphertext_size + kCurve25519KeySize) return InvalidShare();
  Result<Secret> classical = crypto::X25519(x25519_key_, answer.last(kCurve25519KeySize));
  if (!classical) return InvalidShare();
  if (!mlkem_key_) return classical;
  const Secret lattice = TRY(mlkem_key_->Decapsulate(answer.first(ciphertext_size)));
  return Join(lattice, *classical);
}

Result<crypto::Encapsulation> AnswerKeyShare(uint16_t group, ByteView share) {
  if (group != group::kX25519MlKem768) {
    // Diffie-Hellman is symmetric, so answering is generating a share of our own and agreeing on
    // theirs.
    const KeyShare ours = TRY(KeyShare::Generate(group));
    Secret shared = TRY(ours.Agree(share));
    return crypto::Encapsulation{ours.public_key(), std::move(shared)};
  }
  if (share.size() != crypto::kMlKemEncapsulationKeySize + kCurve25519KeySize)
    return InvalidShare();
  auto answer = crypto::MlKemEncapsulate(share.first(crypto::kMlKemEncapsulationKeySize));
  if (!answer) return InvalidShare();
  // Recurses once with plain X25519, whose public key and secret are then appended in the order
  // Agree expects.
  const auto classical = TRY(AnswerKeyShare(group::kX25519, share.last(kCurve25519KeySize)));
  Append(answer->ciphertext, classical.ciphertext);
  answer->secret = Join(answer->secret, classical.secret);
  return answer;
}

}  // namespace kestrune::tls
