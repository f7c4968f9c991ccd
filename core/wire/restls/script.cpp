#include "core/wire/restls/script.h"

#include "base/text.h"
#include "platform/random.h"

namespace kestrune::restls {
namespace {

constexpr uint32_t kLimit = 65535;

Result<uint32_t> Number(std::string_view text, std::string_view line) {
  const Result<int64_t> number = ParseInt<int64_t>(text);
  if (!number || *number < 0 || *number >= kLimit)
    return Fail("restls: invalid script line {}", line);
  return static_cast<uint32_t>(*number);
}

}  // namespace

size_t ScriptLine::Target() const {
  return per_connection && range > 0 ? base + platform::RandomBelow(range) : base;
}

Result<Script> Script::Parse(std::string_view text) {
  std::string spaceless;
  for (const char c : text.empty() ? kDefaultScript : text) {
    if (c != ' ') spaceless.push_back(c);
  }
  Script script;
  for (const std::string_view line : Split(spaceless, ",")) {
    if (line.empty()) continue;
    ScriptLine parsed;
    std::string_view length = line;
    if (const size_t command = line.find('<'); command != std::string_view::npos) {
      const uint32_t response = TRY(Number(line.substr(command + 1), line));
      if (response >= 255) return Fail("restls: invalid script line {}", line);
      parsed.response = static_cast<uint8_t>(response);
      length = line.substr(0, command);
    }
    const size_t random = length.find_first_of("~?");
    parsed.base = TRY(Number(length.substr(0, random), line));
    if (random != std::string_view::npos) {
      parsed.range = TRY(Number(length.substr(random + 1), line));
      if (parsed.base + parsed.range >= kLimit) return Fail("restls: invalid script line {}", line);
      parsed.per_connection = length[random] == '~';
      if (!parsed.per_connection && parsed.range > 0) {
        parsed.base += platform::RandomBelow(parsed.range);
        parsed.range = 0;
      }
    }
    script.lines.push_back(parsed);
  }
  return script;
}

}  // namespace kestrune::restls
