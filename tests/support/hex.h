// Bytes as a test writes them out: hexadecimal, with blanks wherever they help the reader.
#pragma once

#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {

// A text that is not hexadecimal ends the test.
inline Bytes Hex(std::string_view text) { return Must(HexDecode(ReplaceAll(text, " ", ""))); }

}  // namespace kestrune::test
