/*
 * Converts between PEM text and labelled binary blocks, skipping blocks that are cut off or don't
 * decode.
 */
#include "core/wire/tls/pem.h"

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::tls {

std::vector<PemBlock> ParsePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  for (const std::string_view candidate : Split(text, "-----BEGIN ")) {
    const CutText opening = Cut(candidate, "-----");
    if (!opening.found) continue;
    // The END label must match the BEGIN label, otherwise the block is skipped.
    const CutText body = Cut(opening.after, fmt::format("-----END {}-----", opening.before));
    if (!body.found) continue;
    if (auto content = Base64Decode(Join(Fields(body.before), ""))) {
      blocks.push_back({std::string(opening.before), crypto::ToSecret(*content)});
      // The block holds its own copy, so this one, possibly a private key, is erased.
      crypto::Wipe(*content);
    }
  }
  return blocks;
}

std::string EncodePem(std::string_view label, ByteView content) {
  constexpr size_t kLineLength = 64;
  const std::string encoded = Base64Encode(content);
  std::string text = fmt::format("-----BEGIN {}-----\n", label);
  // 100 bytes encode to 136 characters, giving lines of 64, 64 and 8.
  for (size_t start = 0; start < encoded.size(); start += kLineLength) {
    text += encoded.substr(start, kLineLength) + '\n';
  }
  return text + fmt::format("-----END {}-----\n", label);
}

}  // namespace kestrune::tls
