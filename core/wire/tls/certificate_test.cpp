#include "core/wire/tls/certificate.h"

#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

using test::Must;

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

}  // namespace
}  // namespace kestrune::tls
