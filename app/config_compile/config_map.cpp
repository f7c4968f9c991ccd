#include "app/config_compile/config_map.h"

namespace kestrune::app {

bool UniqueTexts::add(const std::string& text) {
  if (text.empty() || !m_set.insert(text).second) return false;
  m_list.push_back(text);
  return true;
}

void UniqueTexts::addAll(const Texts& texts) {
  for (const std::string& text : texts) add(text);
}

Texts itemTexts(const Value& list) {
  Texts texts;
  for (const Value& item : list.AsList()) texts.push_back(item.ToString());
  return texts;
}

Texts entryNames(const Value& list) {
  Texts names;
  for (const Value& entry : list.AsList()) {
    if (!entry["name"].IsNull()) names.push_back(entry["name"].ToString());
  }
  return names;
}

Texts toTexts(const QStringList& texts) {
  Texts converted;
  for (const QString& text : texts) converted.push_back(text.toStdString());
  return converted;
}

std::span<Value> itemsOf(ValueMap& config, std::string_view key) {
  Value* list = config.Find(key);
  return list != nullptr && list->IsList() ? list->MutableList() : std::span<Value>();
}

}  // namespace kestrune::app
