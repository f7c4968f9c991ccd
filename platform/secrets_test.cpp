/*
 * Takes a secret through ProtectSecret and RevealSecret in a temporary folder, and checks that
 * altered or shortened text is refused.
 */
#include "platform/secrets.h"

#include "base/text.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

TEST(Secrets, OpenOnlyAsTheyWereSealed) {
  const test::TempDir dir;
  EXPECT_EQ(Must(ProtectSecret(dir.path(), "")), "");
  const std::string secret = "pa:ss w\u00f6rd";
  const std::string sealed = Must(ProtectSecret(dir.path(), secret));
  EXPECT_FALSE(Contains(sealed, "pa:ss"));
  // Sealing the same secret twice must give different texts, so that equal secrets can't be told
  // by comparing them.
  EXPECT_NE(sealed, Must(ProtectSecret(dir.path(), secret)));
  EXPECT_EQ(Must(RevealSecret(dir.path(), sealed)), secret);
  EXPECT_EQ(Must(RevealSecret(dir.path(), "never sealed")), "never sealed");

  // Near the end lies what proves the rest.
  std::string damaged = sealed;
  // One flipped bit keeps the length, so only the changed content can cause the failure.
  damaged[damaged.size() - 4] ^= 1;
  EXPECT_FALSE(RevealSecret(dir.path(), damaged));
  EXPECT_FALSE(RevealSecret(dir.path(), sealed.substr(0, sealed.size() / 2)));
}

}  // namespace
}  // namespace kestrune::platform
