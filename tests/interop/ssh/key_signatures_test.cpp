// Our signatures with keys that OpenSSH's ssh-keygen makes here, in every form that it writes,
// checked by ssh-keygen itself.
#include "base/text.h"
#include "core/wire/ssh/keys.h"
#include "platform/files.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssh_file_signature.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kMessage = "signed by a fresh key";
constexpr std::string_view kNamespace = "kestrune-test";
constexpr std::string_view kPassphrase = "open sesame";

TEST(SshKeys, OpenSshAcceptsOurSignaturesWithKeysOfEachKindInEachForm) {
  const TempDir folder;
  const std::vector<std::vector<std::string>> kinds = {
      {"-t", "ed25519"},
      {"-t", "ecdsa", "-b", "256"},
      {"-t", "ecdsa", "-b", "384"},
      {"-t", "ecdsa", "-b", "521"},
      {"-t", "rsa", "-b", "3072"},
  };
  // What ssh-keygen rewrites a key as: its format, its passphrase, and for its own format the
  // cipher.
  const std::vector<std::vector<std::string>> forms = {
      {"-N", ""},
      {"-N", std::string(kPassphrase), "-a", "16"},
      {"-N", std::string(kPassphrase), "-a", "16", "-Z", "aes256-gcm@openssh.com"},
      {"-N", "", "-m", "PEM"},
      {"-N", std::string(kPassphrase), "-m", "PEM"},
      {"-N", "", "-m", "PKCS8"},
      {"-N", std::string(kPassphrase), "-m", "PKCS8"},
  };
  int checked = 0;
  for (const std::vector<std::string>& kind : kinds) {
    const std::string path = (folder / "key").string();
    std::filesystem::remove(path);
    std::vector<std::string> make = {"ssh-keygen", "-q", "-N", "", "-f", path};
    make.insert(make.end(), kind.begin(), kind.end());
    Must(RunProgram(make));
    for (const std::vector<std::string>& form : forms) {
      // OpenSSH keeps Ed25519 keys in its own format whatever it is asked.
      if (kind[1] == "ed25519" && form.size() > 2 && form[2] == "-m") continue;
      SCOPED_TRACE(Join(kind, " ") + " " + Join(form, " "));
      std::vector<std::string> rewrite = {"ssh-keygen", "-q", "-p", "-P", "", "-f", path};
      rewrite.insert(rewrite.end(), form.begin(), form.end());
      Must(RunProgram(rewrite));
      const std::string text = Must(platform::ReadFile(path));
      const Result<ssh::PrivateKey> key = ssh::PrivateKey::Parse(text, form[1]);
      ASSERT_OK(key);
      for (const std::string& algorithm : key->SignatureAlgorithms()) {
        // OpenSSH's file signatures take no SHA-1.
        if (algorithm == "ssh-rsa") continue;
        SCOPED_TRACE(algorithm);
        const Bytes signature = Must(key->Sign(algorithm, FileSignatureData(kNamespace, kMessage)));
        const std::string signature_file =
            folder
                .Write("message.sig", ArmourFileSignature(key->PublicBlob(), kNamespace, signature))
                .string();
        EXPECT_OK(RunProgram({"ssh-keygen", "-Y", "check-novalidate", "-n", std::string(kNamespace),
                              "-s", signature_file},
                             {.input = std::string(kMessage)}));
        ++checked;
      }
      // Back to no passphrase, so that the next form starts from the same key.
      Must(RunProgram({"ssh-keygen", "-q", "-p", "-P", form[1], "-N", "", "-f", path}));
    }
  }
  EXPECT_EQ(checked, 3 + 3 * 7 + 2 * 7);
}

}  // namespace
}  // namespace kestrune::test
