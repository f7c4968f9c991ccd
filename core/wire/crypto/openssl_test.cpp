#include "core/wire/crypto/openssl.h"

#include "base/scope_exit.h"
#include "core/wire/crypto/digest.h"
#include "platform/environment.h"
#include "platform/this_process.h"
#include "tests/support/fresh_process.h"
#include "tests/support/hex.h"
#include "tests/support/mains/sandbox.h"

namespace kestrune::crypto {
namespace {

// Read, it leaves the library no implementation of any algorithm to fetch.
constexpr std::string_view kPlantedConfiguration =
    "openssl_conf = planted\n"
    "[planted]\n"
    "alg_section = algorithms\n"
    "[algorithms]\n"
    "default_properties = fips=yes\n";

void HashAsTheLibraryIsConfigured() {
  const auto hash = [] {
    const std::array digest = Sha256(AsBytes(std::string_view("abc")));
    return Bytes(digest.begin(), digest.end());
  };
  if (platform::ReadsTlsLibraryConfiguration()) {
    EXPECT_ANY_THROW(hash());
  } else {
    EXPECT_EQ(hash(),
              test::Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  }
}

// The variable names the file in place of the library's own, which is read the same way.
TEST(OpenSslTest, ReadsAConfigurationOnlyWhereTheSystemKeepsIt) {
  const test::TempDir folder;
  platform::SetEnvironment("OPENSSL_CONF",
                           folder.Write("openssl.cnf", kPlantedConfiguration).string());
  const ScopeExit forget([] { platform::UnsetEnvironment("OPENSSL_CONF"); });
  test::ExpectPassInAProcessOfItsOwn(HashAsTheLibraryIsConfigured);
}

}  // namespace
}  // namespace kestrune::crypto
