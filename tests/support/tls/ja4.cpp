/*
 * Builds the fingerprint from three parts joined by underscores: a readable head with counts, then
 * the first 12 hexadecimal digits of each of two hashes, one over the suites and one over the
 * extension types and signature schemes.
 */
#include "tests/support/tls/ja4.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "base/encoding.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::test {

std::string Ja4(const tls::ClientHello& hello) {
  const auto text = [](const tls::CodeList& codes) {
    return fmt::format("{:04x}", fmt::join(codes, ","));
  };
  const auto hash = [](std::string_view all) {
    return HexEncode(crypto::Sha256(AsBytes(all))).substr(0, 12);
  };
  tls::CodeList suites = hello.suites;
  tls::CodeList types;
  for (const tls::Extension& entry : hello.extensions.list) types.push_back(entry.type);
  // GREASE values are drawn at random, so they must go before the counts and the hashes are made.
  std::erase_if(types, tls::IsGrease);
  std::erase_if(suites, tls::IsGrease);
  const std::string alpn = hello.Alpn().empty() ? "00" : hello.Alpn()[0];
  // The protocol is cut to its first and last characters: "http/1.1" gives "h1", and no protocol
  // gives "00".
  const std::string head = fmt::format("t{}d{:02}{:02}{}{}", hello.OffersTls13() ? 13 : 12,
                                       suites.size(), types.size(), alpn.front(), alpn.back());
  // These two leave only after the head has counted them, so the head can count two more types
  // than are hashed.
  std::erase(types, tls::extension::kServerName);
  std::erase(types, tls::extension::kAlpn);
  std::sort(suites.begin(), suites.end());
  std::sort(types.begin(), types.end());
  // Unlike the suites and types, the signature schemes keep the order of the hello.
  return head + "_" + hash(text(suites)) + "_" +
         hash(text(types) + "_" + text(hello.SignatureSchemes()));
}

}  // namespace kestrune::test
