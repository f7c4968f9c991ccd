/*
 * Holds a pattern with its type, which decides how Match compares a name with it.
 */
#include "core/Corvane/component/strmatcher/matcher.h"

#include "base/text.h"

namespace kestrune::strmatcher {

Result<Matcher> Matcher::New(Type type, std::string_view pattern) {
  Matcher matcher(type, pattern);
  // Match uses regex_ unchecked for this type, so a pattern that fails to compile must not yield a
  // matcher.
  if (type == Type::kRegexp) matcher.regex_ = TRY(Regex::Compile(pattern));
  return matcher;
}

bool Matcher::Match(std::string_view name) const {
  switch (type_) {
    case Type::kFull:
      return name == pattern_;
    case Type::kKeyword:
      return Contains(name, pattern_);
    case Type::kDomain:
      return IsWithinDomain(name, pattern_);
    case Type::kRegexp:
      return regex_->Search(name);
  }
  return false;
}

std::string Matcher::ToString() const {
  // Indexed by the value of Type, so both must keep the same order: kDomain is 2 and gives
  // "domain".
  constexpr std::array<std::string_view, 4> kPrefixes = {"full", "keyword", "domain", "regexp"};
  return fmt::format("{}:{}", kPrefixes.at(static_cast<size_t>(type_)), pattern_);
}

}  // namespace kestrune::strmatcher
