// What a configuration or a subscription may give as an SSH private key, and what a server sends to
// prove its host key: the key's text with its passphrase, the body of an OpenSSH key file, and a
// host key blob with a signature over the exchange hash. A key that opens must sign with each of
// its algorithms, and its signatures must verify under its own public key.
#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/ssh/keys.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kSigned = "the exchange hash that the key signs";

// Each bcrypt round costs milliseconds, which a user's own key file may spend but a run may not.
constexpr uint32_t kMaxRounds = 2;

void SignsAndVerifies(const Result<ssh::PrivateKey>& key) {
  if (!key) return;
  for (const std::string& algorithm : key->SignatureAlgorithms()) {
    const Result<Bytes> signature = key->Sign(algorithm, AsBytes(kSigned));
    if (!signature ||
        !ssh::VerifySignature(algorithm, key->PublicBlob(), *signature, AsBytes(kSigned))) {
      std::abort();
    }
  }
}

// Any key's text, and after its first NUL the passphrase. An OpenSSH key is given none, so that its
// file's rounds are never spent: its encrypted body is the next part's.
void Text(const FuzzInput& in) {
  const std::string_view input = AsText(in.bytes);
  const size_t cut = std::min(input.find('\0'), input.size());
  const std::string_view text = input.substr(0, cut);
  const std::string_view passphrase =
      Contains(text, "OPENSSH PRIVATE KEY") ? "" : input.substr(std::min(cut + 1, input.size()));
  SignsAndVerifies(ssh::PrivateKey::Parse(text, passphrase));
}

// Rounds beyond kMaxRounds, or none that can be read, and the file is left alone.
bool FewRounds(ByteView file) {
  ByteReader reader(file);
  const auto rounds = [&]() -> Result<uint32_t> {
    TRY(reader.Take(15));  // the magic
    TRY(reader.Prefixed(4));
    if (AsText(TRY(reader.Prefixed(4))) != "bcrypt") return 0;
    ByteReader options(TRY(reader.Prefixed(4)));
    TRY(options.Prefixed(4));
    return options.U32();
  }();
  return !rounds || *rounds <= kMaxRounds;
}

// The body of an OpenSSH key file, under the passphrase that the corpus's keys were made with.
void OpenSshBody(const FuzzInput& in) {
  if (!FewRounds(in.bytes)) return;
  const std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64Encode(in.bytes) +
                           "\n-----END OPENSSH PRIVATE KEY-----\n";
  SignsAndVerifies(ssh::PrivateKey::Parse(text, "open sesame"));
}

// A host key blob after its two-byte length, then the signature blob, under each algorithm.
void HostKey(const FuzzInput& in) {
  constexpr std::string_view kAlgorithms[] = {"ssh-ed25519",
                                              "ecdsa-sha2-nistp256",
                                              "ecdsa-sha2-nistp384",
                                              "ecdsa-sha2-nistp521",
                                              "rsa-sha2-512",
                                              "rsa-sha2-256",
                                              "ssh-rsa"};
  ByteReader reader(in.bytes);
  const Result<ByteView> host_key = reader.Prefixed(2);
  if (!host_key) return;
  const std::string_view algorithm = kAlgorithms[in.choice / 3 % std::size(kAlgorithms)];
  (void)ssh::VerifySignature(algorithm, *host_key, reader.rest(), AsBytes(kSigned));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Text, OpenSshBody, HostKey});
}

}  // namespace kestrune::test
