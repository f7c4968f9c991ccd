#include "core/wire/ssh/keys.h"

#include <map>

#include "base/encoding.h"
#include "base/text.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssh_file_signature.h"

namespace kestrune::ssh {
namespace {

#include "core/wire/ssh/test_keys/keys.inc"

using test::ErrorText;
using test::FailedWith;
using test::Must;
using testing::HasSubstr;
using testing::Not;

const TestKey& KeyOfKind(std::string_view kind) {
  for (const TestKey& key : kTestKeys) {
    if (key.kind == kind) return key;
  }
  throw std::runtime_error("no such test key");
}

const TestKeyFile& FileOf(std::string_view kind, std::string_view form) {
  for (const TestKeyFile& file : kTestKeyFiles) {
    if (file.kind == kind && file.form == form) return file;
  }
  throw std::runtime_error("no such test key file");
}

Bytes BlobOfLine(std::string_view line) { return Must(Base64Decode(Fields(line)[1])); }

// The name that a key blob or a signature blob starts with.
std::string NameOf(ByteView blob) {
  ByteReader reader(blob);
  return std::string(AsText(Must(reader.Prefixed(4))));
}

const Bytes kData = test::FileSignatureData(kSignatureNamespace, kSignedMessage);

TEST(PrivateKeyTest, OpensEachFormAndSignsAsOpenSshDoes) {
  const std::map<std::string_view, std::vector<std::string>> algorithms = {
      {"ed25519", {"ssh-ed25519"}},
      {"ecdsa-256", {"ecdsa-sha2-nistp256"}},
      {"ecdsa-384", {"ecdsa-sha2-nistp384"}},
      {"ecdsa-521", {"ecdsa-sha2-nistp521"}},
      {"rsa-2048", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
  };
  for (const TestKeyFile& file : kTestKeyFiles) {
    if (!algorithms.contains(file.kind)) continue;
    SCOPED_TRACE(fmt::format("{}, {}", file.kind, file.form));
    const TestKey& reference = KeyOfKind(file.kind);
    const Bytes public_blob = BlobOfLine(reference.public_line);
    const Result<PrivateKey> key = PrivateKey::Parse(file.text, file.passphrase);
    ASSERT_OK(key);
    EXPECT_EQ(key->PublicBlob(), public_blob);
    EXPECT_EQ(key->Type(), NameOf(public_blob));
    EXPECT_EQ(key->SignatureAlgorithms(), algorithms.at(file.kind));

    // OpenSSH's signature verifies, and ours is the same where the algorithm is deterministic.
    const Bytes theirs = test::FileSignatureBlob(reference.signature);
    EXPECT_OK(VerifySignature(NameOf(theirs), public_blob, theirs, kData));
    if (!file.kind.starts_with("ecdsa")) {
      EXPECT_EQ(Must(key->Sign(NameOf(theirs), kData)), theirs);
    }

    for (const std::string& algorithm : key->SignatureAlgorithms()) {
      const Bytes signature = Must(key->Sign(algorithm, kData));
      EXPECT_EQ(NameOf(signature), algorithm);
      EXPECT_OK(VerifySignature(algorithm, public_blob, signature, kData));
      EXPECT_TRUE(FailedWith(VerifySignature(algorithm, public_blob, signature, AsBytes("other")),
                             kErrBadSignature));
    }
    EXPECT_FALSE(key->Sign("ssh-dss", kData));
  }
}

TEST(PrivateKeyTest, TellsAWrongPassphraseFromAMissingOneAndNamesNeither) {
  size_t encrypted = 0;
  for (const TestKeyFile& file : kTestKeyFiles) {
    if (file.passphrase.empty()) {
      if (file.kind != "dsa") {
        EXPECT_OK(PrivateKey::Parse(file.text, "unused"));
      }
      continue;
    }
    SCOPED_TRACE(fmt::format("{}, {}", file.kind, file.form));
    ++encrypted;
    const Result<PrivateKey> wrong = PrivateKey::Parse(file.text, "hunter2");
    EXPECT_TRUE(FailedWith(wrong, kErrWrongPassphrase)) << ErrorText(wrong);
    EXPECT_THAT(ErrorText(wrong), Not(HasSubstr("hunter2")));
    EXPECT_TRUE(FailedWith(PrivateKey::Parse(file.text, ""), kErrPassphraseNeeded));
  }
  EXPECT_GE(encrypted, 19u);
}

// The file's bytes inside the armour, and back.
Bytes Unarmour(std::string_view text) {
  const size_t begin = text.find('\n') + 1;
  return Must(Base64Decode(text.substr(begin, text.find("-----END") - begin)));
}
std::string Armour(ByteView file) {
  return fmt::format("-----BEGIN OPENSSH PRIVATE KEY-----\n{}\n-----END OPENSSH PRIVATE KEY-----\n",
                     Base64Encode(file));
}

// A number of an unencrypted OpenSSH RSA key file's private part: n, e, d, iqmp, p and q.
MutableBytes RsaNumber(Bytes& file, int which) {
  ByteReader reader(file);
  Must(reader.Take(15));                                 // the magic
  for (int i = 0; i < 3; ++i) Must(reader.Prefixed(4));  // the cipher and its key derivation
  Must(reader.U32());
  Must(reader.Prefixed(4));  // the public key
  Must(reader.Take(4 + 8));  // the private part's length and its check numbers
  for (int i = 0; i <= which; ++i) Must(reader.Prefixed(4));  // the type and the numbers before
  const ByteView number = Must(reader.Prefixed(4));
  return MutableBytes(file).subspan(size_t(number.data() - file.data()), number.size());
}

TEST(PrivateKeyTest, RefusesDamagedKeysAndKindsItCannotUse) {
  const TestKeyFile& ed25519 = FileOf("ed25519", "openssh");
  const Bytes point = ToBytes(ByteView(BlobOfLine(KeyOfKind("ed25519").public_line)).last(32));
  // The public key stands first outside the private part, then inside it, then after the seed.
  const auto point_at = [&](const Bytes& file, int which) {
    auto at = file.begin();
    for (int i = 0; i <= which; ++i) {
      at = std::search(i == 0 ? at : at + 1, file.end(), point.begin(), point.end());
    }
    return size_t(at - file.begin());
  };
  const auto changed = [](const TestKeyFile& key, const std::function<void(Bytes&)>& change) {
    Bytes file = Unarmour(key.text);
    change(file);
    return Armour(file);
  };
  const std::tuple<std::string_view, std::string, std::string_view, ErrorCode> cases[] = {
      {"no key", "hello", "", kErrDamagedKey},
      {"no end", std::string(Cut(ed25519.text, "-----END").before), "", kErrDamagedKey},
      {"not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n-----END OPENSSH PRIVATE KEY-----",
       "", kErrDamagedKey},
      {"cut short", changed(ed25519, [](Bytes& file) { file.resize(file.size() - 20); }), "",
       kErrDamagedKey},
      {"another public key", changed(ed25519, [&](Bytes& file) { file[point_at(file, 0)] ^= 1; }),
       "", kErrDamagedKey},
      {"another seed", changed(ed25519, [&](Bytes& file) { file[point_at(file, 2) - 32] ^= 1; }),
       "", kErrDamagedKey},
      {"check numbers differ",
       changed(ed25519, [&](Bytes& file) { file[point_at(file, 1) - 4 - 15 - 8] ^= 1; }), "",
       kErrDamagedKey},
      {"wrong padding", changed(ed25519, [](Bytes& file) { file.back() ^= 1; }), "",
       kErrDamagedKey},
      {"another ECDSA secret",
       changed(FileOf("ecdsa-256", "openssh"),
               [](Bytes& file) {
                 // The secret ends before the comment's length.
                 const std::string_view comment = "ecdsa-256 test key";
                 const auto at =
                     std::search(file.begin(), file.end(), comment.begin(), comment.end());
                 *(at - 5) ^= 1;
               }),
       "", kErrDamagedKey},
      {"an RSA factor of 1",
       changed(FileOf("rsa-2048", "openssh"),
               [](Bytes& file) {
                 MutableBytes p = RsaNumber(file, 4);
                 std::fill(p.begin(), p.end(), 0);
                 p.back() = 1;
               }),
       "", kErrDamagedKey},
      {"another RSA exponent",
       changed(FileOf("rsa-2048", "openssh"), [](Bytes& file) { RsaNumber(file, 2).back() ^= 2; }),
       "", kErrDamagedKey},
      {"another ECDSA secret in PEM",
       ReplaceAll(FileOf("ecdsa-384", "pem").text, "kvU3Y3", "kvU6Y3"), "", kErrDamagedKey},
      {"rounds beyond any login's time",
       changed(FileOf("ed25519", "openssh aes256-ctr"),
               [](Bytes& file) {
                 // The rounds follow the salt in the key derivation's options.
                 const std::string_view kdf = "bcrypt";
                 const auto at = std::search(file.begin(), file.end(), kdf.begin(), kdf.end());
                 std::fill_n(at + ptrdiff_t(kdf.size() + 4 + 4 + 16), 4, 0xff);
               }),
       kPassphrase, kErrUnsupportedKey},
      {"a changed sealed byte",
       changed(FileOf("ed25519", "openssh aes256-gcm@openssh.com"),
               [](Bytes& file) { file[file.size() - 20] ^= 1; }),
       kPassphrase, kErrWrongPassphrase},
      {"damaged PEM", ReplaceAll(FileOf("rsa-2048", "pem").text, "\nM", "\nN"), "", kErrDamagedKey},
      {"DSA", std::string(FileOf("dsa", "openssh").text), "", kErrUnsupportedKey},
      {"DSA in PEM", std::string(FileOf("dsa", "pem").text), "", kErrUnsupportedKey},
  };
  for (const auto& [name, text, passphrase, expected] : cases) {
    SCOPED_TRACE(name);
    const Result<PrivateKey> key = PrivateKey::Parse(text, passphrase);
    EXPECT_TRUE(FailedWith(key, expected)) << ErrorText(key);
  }
  EXPECT_THAT(ErrorText(PrivateKey::Parse(FileOf("dsa", "openssh").text, "")),
              HasSubstr("ssh-dss"));
}

TEST(VerifySignatureTest, RefusesASignatureOfAnotherAlgorithmOrKey) {
  const auto parse = [](std::string_view kind) {
    return Must(PrivateKey::Parse(FileOf(kind, "openssh").text, ""));
  };
  const PrivateKey ed25519 = parse("ed25519");
  const PrivateKey ecdsa = parse("ecdsa-256");
  const PrivateKey rsa = parse("rsa-2048");
  const Bytes ed25519_signature = Must(ed25519.Sign("ssh-ed25519", kData));
  const Bytes ecdsa_signature = Must(ecdsa.Sign("ecdsa-sha2-nistp256", kData));
  Bytes with_more = ed25519_signature;
  with_more.push_back(0);
  Bytes off_the_curve = ecdsa.PublicBlob();
  off_the_curve.back() ^= 1;
  const std::tuple<std::string_view, std::string_view, Bytes, Bytes> cases[] = {
      {"SHA-256 for SHA-512", "rsa-sha2-512", rsa.PublicBlob(),
       Must(rsa.Sign("rsa-sha2-256", kData))},
      {"another key's type", "ssh-ed25519", ecdsa.PublicBlob(), ed25519_signature},
      {"another key", "ecdsa-sha2-nistp384", parse("ecdsa-384").PublicBlob(), ecdsa_signature},
      {"more after it", "ssh-ed25519", ed25519.PublicBlob(), with_more},
      {"a point off the curve", "ecdsa-sha2-nistp256", off_the_curve, ecdsa_signature},
      {"no signature", "ssh-ed25519", ed25519.PublicBlob(), {}},
  };
  for (const auto& [name, algorithm, host_key, signature] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        FailedWith(VerifySignature(algorithm, host_key, signature, kData), kErrBadSignature));
  }
  EXPECT_THAT(ErrorText(VerifySignature("ssh-dss", ed25519.PublicBlob(), ed25519_signature, kData)),
              HasSubstr("unsupported host key algorithm"));

  // A signer may leave out the zeros that fill an RSA signature to the modulus' size.
  for (uint32_t i = 0;; ++i) {
    ASSERT_LT(i, 10000u);
    const Bytes data = ToBytes(fmt::format("message {}", i));
    const Bytes signature = Must(rsa.Sign("rsa-sha2-256", data));
    ByteReader reader(signature);
    (void)Must(reader.Prefixed(4));
    const ByteView raw = Must(reader.Prefixed(4));
    if (raw[0] != 0) continue;
    ByteWriter shorter;
    shorter.Prefixed(4, AsBytes("rsa-sha2-256")).Prefixed(4, raw.subspan(1));
    EXPECT_OK(VerifySignature("rsa-sha2-256", rsa.PublicBlob(), shorter.view(), data));
    break;
  }
}

}  // namespace
}  // namespace kestrune::ssh
