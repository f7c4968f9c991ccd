#include "core/wire/tls/certificate.h"

#include <openssl/x509.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/trust_roots.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using testing::Not;

// Parsing keeps the latest few certificates for the same bytes again: more than it keeps, each
// parsed twice, must each come back as itself, and bytes that differ from a kept certificate's
// only at the end must not be taken for it.
TEST(CertificateTest, GivesEachCertificateForItsOwnBytesOnly) {
  const test::TestAuthority authority;
  std::vector<Bytes> ders;
  for (int i = 0; i < 20; ++i) {
    ders.push_back(authority.Issue({fmt::format("host{}.test", i)}).pair.chain.front().Der());
  }
  for (int round = 0; round < 2; ++round) {
    for (const Bytes& der : ders) EXPECT_EQ(Must(Certificate::Parse(der)).Der(), der);
  }
  const Bytes& kept = ders.back();
  Bytes longer = kept;
  longer.push_back(0);
  EXPECT_FALSE(Certificate::Parse(longer));
  EXPECT_FALSE(Certificate::Parse(ByteView(kept).first(kept.size() - 1)));
  Bytes changed = kept;
  changed.back() ^= 1;
  const Result<Certificate> parsed = Certificate::Parse(changed);
  if (parsed) {
    EXPECT_EQ(parsed->Der(), changed);
  }
}

// A system that keeps its roots in a store of its own, as Windows does, has them trusted as those
// of one that keeps them in files are, with nothing that tells the TLS library where they are.
TEST(CertPoolTest, TrustsTheRootsOfTheSystemsOwnStore) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
    platform::UnsetEnvironment(name);
  }
  const CertPool system = CertPool::SystemWith({});
  for (const auto& [name, value] : kept) platform::SetEnvironment(name, value);

  const std::vector<Bytes> roots = platform::SystemRootCertificates();
  size_t trusted = 0;
  for (const Bytes& der : roots) {
    const Result<Certificate> root = Certificate::Parse(der);
    if (!root) continue;
    // A root that may not stand for a server itself fails for that, and not as one unknown.
    const std::string verdict =
        ErrorText(system.Verify({*root}, "", std::chrono::system_clock::now()));
    EXPECT_THAT(verdict, Not(HasSubstr("unknown authority")));
    trusted += verdict == "<ok>";
  }
  if (!roots.empty()) {
    EXPECT_GT(trusted, 0u);
  }
}

// The TLS library looks for its configuration and for roots of its own in a folder that its build
// named. On the user's machine that is one of the system's own, never a path without a drive,
// which would name a folder that anyone may make on the current drive.
TEST(CertPoolTest, TheLibrarysOwnFoldersAreOnesOfThisSystem) {
  for (const char* folder :
       {X509_get_default_cert_area(), X509_get_default_cert_dir(), X509_get_default_cert_file()}) {
    EXPECT_TRUE(std::filesystem::path(folder).is_absolute()) << folder;
  }
}

}  // namespace
}  // namespace kestrune::tls
