#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/value.h"

namespace kestrune {

// For a setting that may be one text or a list. The items of a list are taken as they were spelled.
inline Result<std::vector<std::string>> ToStringSlice(const Value& value) {
  if (value.IsString()) return std::vector<std::string>{value.AsString()};
  if (!value.IsList()) return Fail("value format error, must be string or array");
  std::vector<std::string> texts;
  for (const Value& item : value.AsList()) texts.push_back(item.ToString());
  return texts;
}

}  // namespace kestrune
