// The Huffman code of HTTP header compression, shared by HTTP/2 and HTTP/3.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::http {

inline constexpr ErrorCode kErrHuffman{"invalid huffman-coded string"};

// Fails with kErrHuffman on a bad code, bad padding or an end-of-string symbol inside.
Result<std::string> HuffmanDecode(ByteView coded);
// The coded form, or nothing when it would not be shorter than the text itself.
std::optional<Bytes> HuffmanEncode(std::string_view text);

}  // namespace kestrune::http
