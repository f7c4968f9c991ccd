/*
 * Checks BcryptPbkdf against known answers, deriving a key for each row of a table and comparing
 * it as hex.
 */
#include "core/wire/crypto/bcrypt_pbkdf.h"

#include "base/encoding.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

TEST(BcryptPbkdfTest, DerivesThePublishedKeys) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: "pass\0word"sv has 9 bytes, where a plain literal would
  // end at the first zero.
  const std::tuple<std::string_view, std::string_view, uint32_t, std::string_view> cases[] = {
      {"password", "salt", 4, "5bbc74b59ca91f2ec64fa1bf91352b2dd3eaf925994e28acf772f46e658aa8c1"},
      {"password", "\0"sv, 4, "c17159386d1658d139fb21d3b876506d"},
      {"\0"sv, "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
      {"password\0"sv, "salt\0"sv, 4,
       "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
      {"pass\0wor"sv, "sa\0l"sv, 4, "c2bffd9db38f6569efef4372f4de83c0"},
      {"pass\0word"sv, "sa\0lt"sv, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
      {"password", "salt", 8,
       "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec7"
       "6227ea66088b849b20ab7aa478010246e74bba51723fefa9f9474d6508845e8d"},
      {"password", "salt", 42, "83b115e55c3b400895828ae572cc603e"},
  };
  for (const auto& [password, salt, rounds, expected] : cases) {
    // The expected text sets the key's length: 128 hex digits ask for 64 bytes, which takes the
    // derivation past a single 32-byte block.
    Bytes key(expected.size() / 2);
    ASSERT_OK(BcryptPbkdf(password, AsBytes(salt), rounds, key));
    EXPECT_EQ(HexEncode(key), expected) << password << " " << rounds;
  }
}

}  // namespace
}  // namespace kestrune::crypto
