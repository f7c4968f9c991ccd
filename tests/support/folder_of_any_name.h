// Runs a test again as a copy of its program in a folder named as a user's own folders often are,
// in letters beyond ASCII and with spaces, to show that the program finds what lies beside it
// however its folder is named.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::test {

inline const std::filesystem::path kFolderOfAnyName = u8"Kestrune \u00dcbung \u6d4b\u8bd5";

// Whether this process is the copy that RunInFolderOfAnyName started.
bool InFolderOfAnyName();

// Runs the current test again, as a copy of this program in a folder of kFolderOfAnyName, beside
// the files given, and gives what the copy wrote with WriteOutcome.
std::string RunInFolderOfAnyName(const std::vector<std::pair<std::string, std::string>>& files);

// For the copy: what RunInFolderOfAnyName gives its caller.
void WriteOutcome(std::string_view outcome);

}  // namespace kestrune::test
