// How the expression language sees a value: its type, truth, texts, equality and order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/value.h"

namespace kestrune::provider::expr {

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq" or "!!map".
std::string_view TypeOf(const Value& value);
inline bool IsCollection(const Value& value) { return value.IsList() || value.IsMap(); }
// Everything but null and false.
inline bool IsTrue(const Value& value) { return !value.IsNull() && value.AsBool(true); }
// By way of a double, as all arithmetic here is, and held to the signed range.
int64_t Truncated(const Value& number);

// Of a scalar; "null" for null.
std::string PlainText(const Value& scalar);
// Block style with sorted keys, without the final line break.
std::string YamlText(const Value& value);

// A mapping has no order, so it is always walked by its keys' bytes. Empty for other values.
std::vector<const ValueMap::Entry*> SortedEntries(const Value& mapping);
// The items of a list or the values of a mapping. Empty for other values.
std::vector<const Value*> Members(const Value& collection);

// In depth. An integer never equals a float.
bool Equal(const Value& a, const Value& b);
// Mappings and lists by their members, in depth; strings by substring.
bool Includes(const Value& whole, const Value& part);
// Negative, zero or positive, for two numbers or two strings.
Result<int> Compare(const Value& a, const Value& b);

// An empty separator cuts between characters.
ValueList SplitText(std::string_view text, std::string_view separator);

}  // namespace kestrune::provider::expr
