// Every text that the app shows, in the current language. There is one getter for each key of
// messages/en.json, named like the key: `AppStrings::save()`, `AppStrings::delayMs(120)`. Keys that
// are C++ keywords end in an underscore (`delete_`). A row that a language lacks reads in English.
// Any thread may read; see languages.h for choosing the language.
#pragma once

#include <QString>

namespace kestrune::app {

class AppStrings {
 public:
#include "app/l10n/message_getters.inc"

  // The text of a key that is only known at run time, or `key` itself when it names no text.
  static QString lookup(const QString& key);

 private:
  static QString text(int index);
  static QString text(int index, const QString& argument);
  static QString text(int index, qint64 count);
};

}  // namespace kestrune::app
