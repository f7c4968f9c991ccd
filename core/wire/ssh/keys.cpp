#include "core/wire/ssh/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/bcrypt_pbkdf.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::ssh {
namespace {

using crypto::Hash;
using crypto::Must;
using crypto::MustHave;
using crypto::Owned;
using crypto::OwnedKey;
using crypto::Secret;

using OwnedNumber = Owned<BIGNUM, BN_clear_free>;
using OwnedNumberContext = Owned<BN_CTX, BN_CTX_free>;
using OwnedEcdsaSignature = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using OwnedParams = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using OwnedParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedDecoder = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using OwnedCipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using OwnedCipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

enum class Kind { kEd25519, kEcdsa, kRsa };

struct Curve {
  std::string_view type;
  std::string_view identifier;  // as the key blob names the curve
  const char* group;            // as libcrypto does
  size_t point_size;            // uncompressed
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 1 + 2 * 32},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 1 + 2 * 48},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 1 + 2 * 66},
};

constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::string_view kRsaType = "ssh-rsa";
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// A shorter modulus can be factored; OpenSSH takes none either.
constexpr int kMinRsaBits = 1024;
// The largest modulus that OpenSSH makes: nothing of a key that we take is longer.
constexpr size_t kMaxNumberSize = 16384 / 8;

// What a key is besides its numbers.
struct KeyKind {
  Kind kind;
  const Curve* curve = nullptr;
};

struct SignatureKind {
  std::string_view name;
  std::string_view key_type;
  std::optional<Hash> hash;  // none for Ed25519, which hashes by itself
};
// Best first for each type of key.
constexpr SignatureKind kSignatureKinds[] = {
    {"ssh-ed25519", kEd25519Type, std::nullopt},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", Hash::kSha256},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", Hash::kSha384},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", Hash::kSha512},
    {"rsa-sha2-512", kRsaType, Hash::kSha512},
    {"rsa-sha2-256", kRsaType, Hash::kSha256},
    {"ssh-rsa", kRsaType, Hash::kSha1},
};

const SignatureKind* FindSignatureKind(std::string_view name) {
  for (const SignatureKind& kind : kSignatureKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// A name read from a key, fit to be shown: a damaged one may hold anything.
std::string Shown(std::string_view name) {
  const bool printable =
      !name.empty() && name.size() <= 64 &&
      std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
  return printable ? std::string(name) : "(unreadable)";
}

Result<KeyKind> KindOf(std::string_view type) {
  if (type == kEd25519Type) return KeyKind{Kind::kEd25519};
  if (type == kRsaType) return KeyKind{Kind::kRsa};
  for (const Curve& curve : kCurves) {
    if (curve.type == type) return KeyKind{Kind::kEcdsa, &curve};
  }
  return Fail(Error(kErrUnsupportedKey, fmt::format("ssh: unsupported key type: {}", Shown(type))));
}

Result<std::string_view> ReadText(ByteReader& reader) { return AsText(TRY(reader.Prefixed(4))); }

// A positive number without its leading zeros.
Result<ByteView> ReadNumber(ByteReader& reader) {
  ByteView number = TRY(reader.Prefixed(4));
  if (!number.empty() && (number[0] & 0x80) != 0) return Fail("a negative number");
  while (!number.empty() && number[0] == 0) number = number.subspan(1);
  if (number.empty() || number.size() > kMaxNumberSize) return Fail("a number out of range");
  return number;
}

void PutNumber(ByteWriter& writer, ByteView magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  writer.Prefixed(4, [&] {
    if (!magnitude.empty() && (magnitude[0] & 0x80) != 0) writer.U8(0);
    writer.Put(magnitude);
  });
}

Secret Magnitude(const BIGNUM* number) {
  Secret bytes(size_t(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  return bytes;
}

OwnedNumber MakeNumber(ByteView magnitude, bool secret) {
  OwnedNumber number(MustHave(secret ? BN_secure_new() : BN_new()));
  Must(BN_bin2bn(magnitude.data(), int(magnitude.size()), number.get()) != nullptr);
  return number;
}

// The parts of a key for libcrypto, which copies them when the key is made.
class KeyParts {
 public:
  KeyParts() : builder_(MustHave(OSSL_PARAM_BLD_new())) {}

  KeyParts& Text(const char* name, const char* value) {
    Must(OSSL_PARAM_BLD_push_utf8_string(builder_.get(), name, value, 0));
    return *this;
  }
  KeyParts& Octets(const char* name, ByteView value) {
    Must(OSSL_PARAM_BLD_push_octet_string(builder_.get(), name, value.data(), value.size()));
    return *this;
  }
  // A secret number is kept in memory that is wiped when freed, and so are the parts it is in.
  KeyParts& Number(const char* name, OwnedNumber number) {
    Must(OSSL_PARAM_BLD_push_BN(builder_.get(), name, number.get()));
    numbers_.push_back(std::move(number));
    return *this;
  }
  KeyParts& Number(const char* name, ByteView magnitude, bool secret) {
    return Number(name, MakeNumber(magnitude, secret));
  }

  Result<OwnedKey> Make(const char* type, int selection) {
    const OwnedParams params(MustHave(OSSL_PARAM_BLD_to_param(builder_.get())));
    const crypto::OwnedKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) <= 0) {
      return Fail(crypto::TakeOpenSslError());
    }
    return OwnedKey(key);
  }

 private:
  OwnedParamBuilder builder_;
  std::vector<OwnedNumber> numbers_;
};

Status CheckRsaSize(const EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinRsaBits) {
    return Fail(
        Error(kErrUnsupportedKey, fmt::format("ssh: an RSA key of {} bits is too short", bits)));
  }
  return {};
}

// The rest of a public key blob after its type.
Result<OwnedKey> ReadPublicKey(ByteReader& reader, KeyKind kind) {
  switch (kind.kind) {
    case Kind::kEd25519: {
      const ByteView point = TRY(reader.Prefixed(4));
      if (point.size() != kEd25519KeySize) return Fail("an Ed25519 key of the wrong size");
      EVP_PKEY* key =
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), point.size());
      if (key == nullptr) return Fail(crypto::TakeOpenSslError());
      return OwnedKey(key);
    }
    case Kind::kEcdsa: {
      if (TRY(ReadText(reader)) != kind.curve->identifier) return Fail("a key of another curve");
      const ByteView point = TRY(reader.Prefixed(4));
      if (point.size() != kind.curve->point_size || point[0] != 4) return Fail("a malformed point");
      return KeyParts()
          .Text(OSSL_PKEY_PARAM_GROUP_NAME, kind.curve->group)
          .Octets(OSSL_PKEY_PARAM_PUB_KEY, point)
          .Make("EC", EVP_PKEY_PUBLIC_KEY);
    }
    case Kind::kRsa: {
      const ByteView exponent = TRY(ReadNumber(reader));
      const ByteView modulus = TRY(ReadNumber(reader));
      OwnedKey key = TRY(KeyParts()
                             .Number(OSSL_PKEY_PARAM_RSA_N, modulus, false)
                             .Number(OSSL_PKEY_PARAM_RSA_E, exponent, false)
                             .Make("RSA", EVP_PKEY_PUBLIC_KEY));
      TRY(CheckRsaSize(key.get()));
      return key;
    }
  }
  return Fail(kErrUnsupported);
}

Bytes PublicBlobOf(const EVP_PKEY* key, KeyKind kind, std::string_view type) {
  ByteWriter blob;
  blob.Prefixed(4, AsBytes(type));
  switch (kind.kind) {
    case Kind::kEd25519: {
      std::array<uint8_t, kEd25519KeySize> point;
      size_t size = point.size();
      Must(EVP_PKEY_get_raw_public_key(key, point.data(), &size) == 1 && size == point.size());
      blob.Prefixed(4, point);
      break;
    }
    case Kind::kEcdsa: {
      blob.Prefixed(4, AsBytes(kind.curve->identifier));
      Bytes point(kind.curve->point_size);
      size_t size = 0;
      Must(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                           &size) == 1 &&
           size == point.size());
      blob.Prefixed(4, point);
      break;
    }
    case Kind::kRsa:
      for (const char* name : {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N}) {
        BIGNUM* number = nullptr;
        Must(EVP_PKEY_get_bn_param(key, name, &number) == 1);
        const OwnedNumber owned(number);
        PutNumber(blob, Magnitude(number));
      }
      break;
  }
  return blob.Take();
}

// The numbers of a private key as OpenSSH's format keeps them, after the type.
Result<OwnedKey> ReadPrivateKey(ByteReader& reader, KeyKind kind) {
  switch (kind.kind) {
    case Kind::kEd25519: {
      const ByteView point = TRY(reader.Prefixed(4));
      // The seed and then the public key again.
      const ByteView secret = TRY(reader.Prefixed(4));
      if (point.size() != kEd25519KeySize || secret.size() != 2 * kEd25519KeySize ||
          !std::equal(point.begin(), point.end(), secret.begin() + kEd25519KeySize)) {
        return Fail("an Ed25519 key of the wrong size");
      }
      EVP_PKEY* key =
          EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), kEd25519KeySize);
      if (key == nullptr) return Fail(crypto::TakeOpenSslError());
      return OwnedKey(key);
    }
    case Kind::kEcdsa: {
      if (TRY(ReadText(reader)) != kind.curve->identifier) return Fail("a key of another curve");
      const ByteView point = TRY(reader.Prefixed(4));
      if (point.size() != kind.curve->point_size || point[0] != 4) return Fail("a malformed point");
      const ByteView secret = TRY(ReadNumber(reader));
      OwnedKey key = TRY(KeyParts()
                             .Text(OSSL_PKEY_PARAM_GROUP_NAME, kind.curve->group)
                             .Octets(OSSL_PKEY_PARAM_PUB_KEY, point)
                             .Number(OSSL_PKEY_PARAM_PRIV_KEY, secret, true)
                             .Make("EC", EVP_PKEY_KEYPAIR));
      return key;
    }
    case Kind::kRsa: {
      const ByteView modulus = TRY(ReadNumber(reader));
      const ByteView exponent = TRY(ReadNumber(reader));
      OwnedNumber secret_exponent = MakeNumber(TRY(ReadNumber(reader)), true);
      const ByteView coefficient = TRY(ReadNumber(reader));
      OwnedNumber p = MakeNumber(TRY(ReadNumber(reader)), true);
      OwnedNumber q = MakeNumber(TRY(ReadNumber(reader)), true);
      if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) {
        return Fail("an RSA key whose factors are not primes");
      }
      // The file leaves out what libcrypto's faster signing wants: d mod (p - 1) and d mod (q - 1).
      const OwnedNumberContext context(MustHave(BN_CTX_secure_new()));
      OwnedNumber dp(MustHave(BN_secure_new()));
      OwnedNumber dq(MustHave(BN_secure_new()));
      const OwnedNumber less(MustHave(BN_secure_new()));
      Must(BN_sub(less.get(), p.get(), BN_value_one()) == 1 &&
           BN_mod(dp.get(), secret_exponent.get(), less.get(), context.get()) == 1 &&
           BN_sub(less.get(), q.get(), BN_value_one()) == 1 &&
           BN_mod(dq.get(), secret_exponent.get(), less.get(), context.get()) == 1);
      OwnedKey key = TRY(KeyParts()
                             .Number(OSSL_PKEY_PARAM_RSA_N, modulus, false)
                             .Number(OSSL_PKEY_PARAM_RSA_E, exponent, false)
                             .Number(OSSL_PKEY_PARAM_RSA_D, std::move(secret_exponent))
                             .Number(OSSL_PKEY_PARAM_RSA_FACTOR1, std::move(p))
                             .Number(OSSL_PKEY_PARAM_RSA_FACTOR2, std::move(q))
                             .Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, std::move(dp))
                             .Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, std::move(dq))
                             .Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coefficient, true)
                             .Make("RSA", EVP_PKEY_KEYPAIR));
      TRY(CheckRsaSize(key.get()));
      return key;
    }
  }
  return Fail(kErrUnsupported);
}

// More rounds than a login waits for: some 8 ms each for AES-256's key, so that this many take half
// a minute, where OpenSSH writes 16 and a login has some seconds. The file says how many, up to
// 2^32, which would hold the task that reads it for years.
constexpr uint32_t kMaxKeyRounds = 4096;

// The ciphers that OpenSSH's format keeps a key under. Their key and IV come from bcrypt_pbkdf.
struct KeyCipher {
  std::string_view name;
  const char* algorithm;  // as libcrypto names it
  size_t key_size;
  size_t iv_size;
  size_t block_size;
  size_t tag_size;  // after the encrypted part, outside its length
};
constexpr KeyCipher kKeyCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
};

// Decrypts in place. A tag that does not match, like any failure, is taken for a wrong passphrase.
Status Decrypt(const KeyCipher& cipher, ByteView key, ByteView iv, MutableBytes bytes,
               ByteView tag) {
  const OwnedCipher algorithm(EVP_CIPHER_fetch(nullptr, cipher.algorithm, nullptr));
  const OwnedCipherContext context(EVP_CIPHER_CTX_new());
  int count = 0;
  int last = 0;
  const bool decrypted =
      algorithm != nullptr && context != nullptr &&
      EVP_DecryptInit_ex2(context.get(), algorithm.get(), key.data(), iv.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes.data(), &count, bytes.data(), int(bytes.size())) ==
          1 &&
      (tag.empty() || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, int(tag.size()),
                                          const_cast<uint8_t*>(tag.data())) == 1) &&
      EVP_DecryptFinal_ex(context.get(), bytes.data() + count, &last) == 1;
  if (!decrypted) {
    ERR_clear_error();
    crypto::Wipe(bytes);
    return Fail(kErrWrongPassphrase);
  }
  return {};
}

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// The private half of an OpenSSH key file, decrypted.
Result<Secret> OpenPrivatePart(ByteReader& file, std::string_view cipher_name, std::string_view kdf,
                               ByteView kdf_options, std::string_view passphrase) {
  const KeyCipher* cipher = nullptr;
  for (const KeyCipher& known : kKeyCiphers) {
    if (known.name == cipher_name) cipher = &known;
  }
  if (cipher == nullptr) {
    return Fail(Error(kErrUnsupportedKey,
                      fmt::format("ssh: unsupported private key cipher: {}", Shown(cipher_name))));
  }
  const ByteView sealed = TRY(file.Prefixed(4));
  if (sealed.empty() || sealed.size() % cipher->block_size != 0) {
    return Fail("its private part is not whole blocks");
  }
  Secret part = crypto::ToSecret(sealed);
  if (cipher->algorithm == nullptr) {
    if (kdf != "none" || !kdf_options.empty()) return Fail("a key derivation for no cipher");
    return part;
  }
  if (kdf != "bcrypt") {
    return Fail(Error(kErrUnsupportedKey,
                      fmt::format("ssh: unsupported private key derivation: {}", Shown(kdf))));
  }
  if (passphrase.empty()) return Fail(kErrPassphraseNeeded);
  ByteReader options(kdf_options);
  const ByteView salt = TRY(options.Prefixed(4));
  const uint32_t rounds = TRY(options.U32());
  if (rounds > kMaxKeyRounds) {
    return Fail(Error(kErrUnsupportedKey,
                      fmt::format("ssh: a private key kept under {} bcrypt rounds, more than {}",
                                  rounds, kMaxKeyRounds)));
  }
  const ByteView tag = TRY(file.Take(cipher->tag_size));
  Secret key_and_iv(cipher->key_size + cipher->iv_size);
  TRY(crypto::BcryptPbkdf(passphrase, salt, rounds, key_and_iv));
  const ByteView key_and_iv_view = key_and_iv;
  TRY(Decrypt(*cipher, key_and_iv_view.first(cipher->key_size),
              key_and_iv_view.subspan(cipher->key_size), part, tag));
  return part;
}

struct Parsed {
  OwnedKey key;
  KeyKind kind;
  std::string type;
};

// OpenSSH's format: the armour, then the magic, the cipher and its key derivation, one public key,
// and the private part: two equal check numbers, the key, a comment, and padding 1, 2, 3 and on.
Result<Parsed> ParseOpenSsh(std::string_view text, std::string_view passphrase) {
  const size_t begin = text.find(kOpenSshBegin) + kOpenSshBegin.size();
  const size_t end = text.find(kOpenSshEnd, begin);
  if (end == std::string_view::npos) return Fail("the key's text is cut short");
  Secret armoured;
  for (const char c : text.substr(begin, end - begin)) {
    if (!IsSpace(c)) armoured.push_back(uint8_t(c));
  }
  const Secret file_bytes = crypto::TakeSecret(TRY(Base64Decode(AsText(armoured))));
  ByteReader file(file_bytes);
  if (AsText(TRY(file.Take(kOpenSshMagic.size()))) != kOpenSshMagic) {
    return Fail("not an OpenSSH key");
  }
  const std::string_view cipher = TRY(ReadText(file));
  const std::string_view kdf = TRY(ReadText(file));
  const ByteView kdf_options = TRY(file.Prefixed(4));
  if (TRY(file.U32()) != 1) {
    return Fail(Error(kErrUnsupportedKey, "ssh: unsupported private key: more than one key"));
  }
  const ByteView public_blob = TRY(file.Prefixed(4));
  ByteReader public_key(public_blob);
  const std::string_view type = TRY(ReadText(public_key));
  const KeyKind kind = TRY(KindOf(type));

  const Secret part = TRY(OpenPrivatePart(file, cipher, kdf, kdf_options, passphrase));
  ByteReader reader(part);
  if (TRY(reader.U32()) != TRY(reader.U32())) {
    if (cipher == "none") return Fail("its check numbers differ");
    return Fail(kErrWrongPassphrase);
  }
  if (TRY(ReadText(reader)) != type) return Fail("its private part is of another type");
  OwnedKey key = TRY(ReadPrivateKey(reader, kind));
  TRY(reader.Prefixed(4));  // the comment
  for (uint8_t expected = 1; !reader.empty(); ++expected) {
    if (TRY(reader.U8()) != expected) return Fail("its padding is wrong");
  }
  if (PublicBlobOf(key.get(), kind, type) != ToBytes(public_blob)) {
    return Fail("its public key is not its private key's");
  }
  return Parsed{std::move(key), kind, std::string(type)};
}

int CopyPassphrase(char* buffer, int size, int, void* passphrase) {
  const std::string_view& text = *static_cast<const std::string_view*>(passphrase);
  if (text.size() > size_t(size)) return -1;
  std::memcpy(buffer, text.data(), text.size());
  return int(text.size());
}

// PEM through libcrypto's decoders, which know PKCS#1, PKCS#8 and SEC1, and their encryption.
Result<Parsed> ParsePem(std::string_view text, std::string_view passphrase) {
  EVP_PKEY* decoded = nullptr;
  const OwnedDecoder decoder(MustHave(OSSL_DECODER_CTX_new_for_pkey(
      &decoded, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr)));
  // Given a passphrase, or an empty one, the decoder never asks the terminal.
  Must(OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), CopyPassphrase, &passphrase) == 1);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  const bool ok = OSSL_DECODER_from_data(decoder.get(), &data, &size) == 1 && decoded != nullptr;
  OwnedKey key(decoded);
  if (!ok) {
    ERR_clear_error();
    if (Contains(text, "ENCRYPTED")) {
      return Fail(passphrase.empty() ? kErrPassphraseNeeded : kErrWrongPassphrase);
    }
    return Fail("not a key in PEM or OpenSSH's format");
  }
  KeyKind kind{Kind::kRsa};
  std::string type(kRsaType);
  if (EVP_PKEY_is_a(key.get(), "ED25519")) {
    kind = {Kind::kEd25519};
    type = kEd25519Type;
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    char group[64] = {};
    size_t group_size = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &group_size) != 1) {
      ERR_clear_error();
    }
    kind = {Kind::kEcdsa};
    for (const Curve& curve : kCurves) {
      if (std::string_view(group) == curve.group) kind.curve = &curve;
    }
    if (kind.curve == nullptr) {
      return Fail(Error(kErrUnsupportedKey,
                        fmt::format("ssh: unsupported elliptic curve: {}", Shown(group))));
    }
    type = kind.curve->type;
    // The file may hold the point compressed; the wire form never does.
    Must(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                        "uncompressed") == 1);
  } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
    TRY(CheckRsaSize(key.get()));
  } else {
    const char* name = EVP_PKEY_get0_type_name(key.get());
    return Fail(Error(kErrUnsupportedKey, fmt::format("ssh: unsupported key type: {}",
                                                      Shown(name != nullptr ? name : ""))));
  }
  return Parsed{std::move(key), kind, std::move(type)};
}

Result<Bytes> DigestSign(EVP_PKEY* key, const EVP_MD* hash, ByteView data) {
  const crypto::OwnedDigestContext context(MustHave(EVP_MD_CTX_new()));
  size_t size = 0;
  if (EVP_DigestSignInit(context.get(), nullptr, hash, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data.data(), data.size()) != 1) {
    return Fail(crypto::TakeOpenSslError());
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, data.data(), data.size()) != 1) {
    return Fail(crypto::TakeOpenSslError());
  }
  signature.resize(size);
  return signature;
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* hash, ByteView signature, ByteView data) {
  const crypto::OwnedDigestContext context(MustHave(EVP_MD_CTX_new()));
  const bool verified = EVP_DigestVerifyInit(context.get(), nullptr, hash, nullptr, key) == 1 &&
                        EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                         data.data(), data.size()) == 1;
  ERR_clear_error();
  return verified;
}

const EVP_MD* HashOf(const SignatureKind& signature) {
  return signature.hash ? crypto::Algorithm(*signature.hash) : nullptr;
}

// The signature as the SSH blob carries it, from libcrypto's form, and back.
Result<Bytes> ToWireSignature(Kind kind, Bytes signature) {
  if (kind != Kind::kEcdsa) return signature;
  const unsigned char* der = signature.data();
  const OwnedEcdsaSignature parsed(d2i_ECDSA_SIG(nullptr, &der, long(signature.size())));
  if (parsed == nullptr) return Fail(crypto::TakeOpenSslError());
  ByteWriter wire;
  PutNumber(wire, Magnitude(ECDSA_SIG_get0_r(parsed.get())));
  PutNumber(wire, Magnitude(ECDSA_SIG_get0_s(parsed.get())));
  return wire.Take();
}

Result<Bytes> FromWireSignature(Kind kind, ByteView signature, const EVP_PKEY* key) {
  switch (kind) {
    case Kind::kEd25519:
      if (signature.size() != kEd25519SignatureSize) return Fail("a signature of the wrong size");
      return ToBytes(signature);
    case Kind::kEcdsa: {
      ByteReader reader(signature);
      OwnedNumber r = MakeNumber(TRY(ReadNumber(reader)), false);
      OwnedNumber s = MakeNumber(TRY(ReadNumber(reader)), false);
      if (!reader.empty()) return Fail("a signature with more after it");
      const OwnedEcdsaSignature parsed(MustHave(ECDSA_SIG_new()));
      Must(ECDSA_SIG_set0(parsed.get(), r.get(), s.get()) == 1);
      (void)r.release();
      (void)s.release();
      const int size = i2d_ECDSA_SIG(parsed.get(), nullptr);
      Must(size > 0);
      Bytes der(size_t(size), 0);
      unsigned char* to = der.data();
      Must(i2d_ECDSA_SIG(parsed.get(), &to) == size);
      return der;
    }
    case Kind::kRsa: {
      // Some signers drop the leading zeros that fill a signature to the modulus' size.
      const size_t size = size_t(EVP_PKEY_get_size(key));
      if (signature.size() > size) return Fail("a signature longer than the key");
      Bytes padded(size - signature.size(), 0);
      Append(padded, signature);
      return padded;
    }
  }
  return Fail(kErrUnsupported);
}

}  // namespace

struct PrivateKey::State {
  OwnedKey key;
  KeyKind kind;
  std::string type;
  Bytes public_blob;
};

// Whether the key's public half is its private half's, which neither format makes sure of: a key
// whose parts disagree makes signatures that no server takes. One signature tells, where
// libcrypto's own check of an RSA key tests its primes and takes some 40 ms.
Status CheckPair(const Parsed& parsed) {
  constexpr std::string_view kProbe = "a key's own signature";
  for (const SignatureKind& kind : kSignatureKinds) {
    if (kind.key_type != parsed.type) continue;
    const Bytes signature = TRY(DigestSign(parsed.key.get(), HashOf(kind), AsBytes(kProbe)));
    if (!DigestVerify(parsed.key.get(), HashOf(kind), signature, AsBytes(kProbe))) break;
    return {};
  }
  return Fail("its public key is not its private key's");
}

Result<Parsed> ParseAndCheck(std::string_view text, std::string_view passphrase) {
  Parsed parsed = TRY(Contains(text, kOpenSshBegin) ? ParseOpenSsh(text, passphrase)
                                                    : ParsePem(text, passphrase));
  TRY(CheckPair(parsed));
  return parsed;
}

Result<PrivateKey> PrivateKey::Parse(std::string_view text, std::string_view passphrase) {
  Result<Parsed> parsed = ParseAndCheck(text, passphrase);
  if (!parsed) {
    const Error& error = parsed.error();
    if (error.Is(kErrPassphraseNeeded) || error.Is(kErrWrongPassphrase) ||
        error.Is(kErrUnsupportedKey)) {
      return Fail(error);
    }
    return Fail(Error(kErrDamagedKey, fmt::format("{}: {}", kErrDamagedKey.text, error.text())));
  }
  auto state = std::make_shared<State>();
  state->public_blob = PublicBlobOf(parsed->key.get(), parsed->kind, parsed->type);
  state->key = std::move(parsed->key);
  state->kind = parsed->kind;
  state->type = std::move(parsed->type);
  return PrivateKey(std::move(state));
}

const std::string& PrivateKey::Type() const { return state_->type; }

const Bytes& PrivateKey::PublicBlob() const { return state_->public_blob; }

std::vector<std::string> PrivateKey::SignatureAlgorithms() const {
  std::vector<std::string> algorithms;
  for (const SignatureKind& kind : kSignatureKinds) {
    if (kind.key_type == state_->type) algorithms.emplace_back(kind.name);
  }
  return algorithms;
}

Result<Bytes> PrivateKey::Sign(std::string_view algorithm, ByteView data) const {
  const SignatureKind* kind = FindSignatureKind(algorithm);
  if (kind == nullptr || kind->key_type != state_->type) {
    return Fail("ssh: a {} key does not sign with {}", state_->type, algorithm);
  }
  const Bytes signature = TRY(
      ToWireSignature(state_->kind.kind, TRY(DigestSign(state_->key.get(), HashOf(*kind), data))));
  ByteWriter blob;
  blob.Prefixed(4, AsBytes(algorithm));
  blob.Prefixed(4, signature);
  return blob.Take();
}

Status VerifySignature(std::string_view algorithm, ByteView host_key_blob, ByteView signature_blob,
                       ByteView data) {
  const SignatureKind* kind = FindSignatureKind(algorithm);
  if (kind == nullptr) return Fail("ssh: unsupported host key algorithm: {}", algorithm);
  const auto check = [&]() -> Status {
    ByteReader host_key(host_key_blob);
    const std::string_view type = TRY(ReadText(host_key));
    if (type != kind->key_type) return Fail("a {} host key", Shown(type));
    const KeyKind key_kind = TRY(KindOf(type));
    const OwnedKey key = TRY(ReadPublicKey(host_key, key_kind));
    if (!host_key.empty()) return Fail("a host key with more after it");

    ByteReader signature(signature_blob);
    const std::string_view name = TRY(ReadText(signature));
    if (name != algorithm) return Fail("a signature of {}", Shown(name));
    const Bytes raw = TRY(FromWireSignature(key_kind.kind, TRY(signature.Prefixed(4)), key.get()));
    if (!signature.empty()) return Fail("a signature with more after it");
    if (!DigestVerify(key.get(), HashOf(*kind), raw, data)) return Fail(kErrBadSignature);
    return {};
  };
  const Status checked = check();
  if (!checked && !checked.error().Is(kErrBadSignature) &&
      !checked.error().Is(kErrUnsupportedKey)) {
    return Fail(Error(kErrBadSignature,
                      fmt::format("{}: {}", kErrBadSignature.text, checked.error().text())));
  }
  return checked;
}

}  // namespace kestrune::ssh
