// Text as Windows passes it (UTF-16, which may hold unpaired surrogates) and as the rest of the
// program keeps it (UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// None for text that is not well-formed UTF-16.
std::optional<std::string> StrictUtf8(std::u16string_view text);
// Invalid UTF-8 becomes U+FFFD.
std::u16string Utf16(std::string_view text);

// The program's arguments after its name, as the command-line splitter gave them. One that cannot
// be converted becomes an empty text, and the others keep their places.
std::vector<std::string> ArgumentsAsUtf8(const std::vector<std::u16string>& arguments);

// One argument of a command line, quoted so that the usual splitter gives it back unchanged.
std::u16string QuotedArgument(std::u16string_view argument);

}  // namespace kestrune::platform
