#include "platform/windows_text/registry_values.h"

#include "base/text.h"

namespace kestrune::platform {

std::string LinkOpenCommand(std::string_view program) { return StartCommand(program) + R"( "%1")"; }

std::string StartCommand(std::string_view program) { return '"' + std::string(program) + '"'; }

// The first byte is even while the entry is on, odd once it is off.
bool IsStartupApproved(ByteView entry) { return entry.size() < 2 || (entry[0] & 1) == 0; }

bool IsValidLinkScheme(std::string_view scheme) {
  if (scheme.empty() || !IsLetter(scheme[0])) return false;
  for (const char c : scheme) {
    if (!IsLetterOrDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace kestrune::platform
