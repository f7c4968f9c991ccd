// Small readings of the engine's configuration map that several steps of the compile share.
#pragma once

#include <QStringList>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/value.h"

namespace kestrune::app {

using Texts = std::vector<std::string>;
using TextSet = std::unordered_set<std::string>;

inline constexpr char kFrontProxyName[] = "__FRONT_PROXY__";
inline constexpr char kTailnetProxyName[] = "Tailscale";
inline constexpr char kFallbackGroup[] = "Fallback";
inline constexpr char kSimpleModeGroup[] = "SimpleMode";

// Texts in their order, each once, none empty.
class UniqueTexts {
 public:
  UniqueTexts() = default;
  explicit UniqueTexts(const Texts& texts) { addAll(texts); }

  // Whether the text was new.
  bool add(const std::string& text);
  void addAll(const Texts& texts);
  bool contains(const std::string& text) const { return m_set.contains(text); }
  const Texts& list() const { return m_list; }

 private:
  Texts m_list;
  TextSet m_set;
};

// The items of a list in their text form.
Texts itemTexts(const Value& list);
// The "name" of each proxy or group of a list that has one.
Texts entryNames(const Value& list);
Texts toTexts(const QStringList& texts);

// The items of the list under `key`, to change in place; none when it is no list.
std::span<Value> itemsOf(ValueMap& config, std::string_view key);

}  // namespace kestrune::app
