// Bytes as text and back: hexadecimal, Base64 and percent-escapes.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune {

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);
// Lower case.
std::string HexEncode(ByteView bytes);
Result<Bytes> HexDecode(std::string_view text);

// The alphabet ("+/" or "-_"), and whether "=" pads the text. A raw form has no padding.
enum class Base64 { kStandard, kRawStandard, kUrl, kRawUrl };

std::string Base64Encode(ByteView bytes, Base64 form = Base64::kStandard);
inline std::string Base64Encode(std::string_view text, Base64 form = Base64::kStandard) {
  return Base64Encode(AsBytes(text), form);
}
// Takes exactly the given form, apart from line breaks, which are skipped.
Result<Bytes> Base64Decode(std::string_view text, Base64 form = Base64::kStandard);

// Escapes every byte but letters, digits, "-_.~" and those in `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep = {});
// Fails on a "%" that two hexadecimal digits don't follow. "+" stays.
Result<std::string> PercentDecode(std::string_view text);
// The forms for a key or value of a query, where "+" is a space.
std::string QueryEscape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace kestrune
