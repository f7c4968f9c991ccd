// Enumerations whose values know their names.
//
//   KESTRUNE_ENUM(Mode, rule, global, direct)
//   enumText(Mode::rule) == "rule";  parseEnum<Mode>("rule");  enumValues<Mode>();
//
// Where the stored texts are not the names, KESTRUNE_ENUM_TEXTS lists them in the values' order.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "base/result.h"

#define KESTRUNE_ENUM(Name, ...)   \
  enum class Name { __VA_ARGS__ }; \
  constexpr const char* declaredNames(Name) { return #__VA_ARGS__; }

#define KESTRUNE_ENUM_TEXTS(Name, ...) \
  inline QStringList declaredTexts(Name) { return {__VA_ARGS__}; }

namespace kestrune::app {

template <typename E>
concept AppEnum = std::is_enum_v<E> && requires(E value) {
  declaredNames(value);
};

namespace internal {

QStringList splitNames(const char* declaration);
Result<qsizetype> indexOfText(const QStringList& texts, const QString& text);

template <AppEnum E>
const QStringList& namesOf() {
  static const QStringList names = splitNames(declaredNames(E{}));
  return names;
}

template <AppEnum E>
const QStringList& textsOf() {
  if constexpr (requires { declaredTexts(E{}); }) {
    static const QStringList texts = declaredTexts(E{});
    return texts;
  } else {
    return namesOf<E>();
  }
}

}  // namespace internal

// The value's identifier.
template <AppEnum E>
const QString& enumName(E value) {
  return internal::namesOf<E>().at(static_cast<qsizetype>(value));
}

// What stands for the value in JSON, in the database and towards the core.
template <AppEnum E>
const QString& enumText(E value) {
  return internal::textsOf<E>().at(static_cast<qsizetype>(value));
}

// The reverse of enumText(); case counts.
template <AppEnum E>
Result<E> parseEnum(const QString& text) {
  return static_cast<E>(TRY(internal::indexOfText(internal::textsOf<E>(), text)));
}

template <AppEnum E>
QList<E> enumValues() {
  QList<E> values;
  for (qsizetype i = 0; i < internal::namesOf<E>().size(); ++i) values << static_cast<E>(i);
  return values;
}

}  // namespace kestrune::app
