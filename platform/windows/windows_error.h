// The Windows side's own shorthands: errors in the common words, and text between UTF-8 and the
// system's UTF-16.
#pragma once

#include "platform/windows/system_headers.h"

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/windows_text/system_codes.h"
#include "platform/windows_text/wide_text.h"

namespace kestrune::platform {

inline Error WindowsError(DWORD code) { return Error::FromSystem(WindowsErrorCode(code)); }
inline Error LastWindowsError() { return WindowsError(GetLastError()); }

inline std::wstring Wide(std::string_view text) {
  const std::u16string wide = Utf16(text);
  return {reinterpret_cast<const wchar_t*>(wide.data()), wide.size()};
}

// Unpaired surrogates, which file names may hold, become U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  const std::u16string_view wide(reinterpret_cast<const char16_t*>(text.data()), text.size());
  if (auto strict = StrictUtf8(wide)) return *std::move(strict);
  std::u16string mended(wide);
  for (size_t i = 0; i < mended.size(); ++i) {
    const bool high = mended[i] >= 0xD800 && mended[i] <= 0xDBFF;
    if (high && i + 1 < mended.size() && mended[i + 1] >= 0xDC00 && mended[i + 1] <= 0xDFFF) {
      ++i;
    } else if (mended[i] >= 0xD800 && mended[i] <= 0xDFFF) {
      mended[i] = 0xFFFD;
    }
  }
  return StrictUtf8(mended).value_or("");
}

}  // namespace kestrune::platform
