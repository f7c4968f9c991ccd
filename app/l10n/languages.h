// The app's languages and the choice among them. Call from the UI thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QObject;

namespace kestrune::app {

struct LocaleTag {
  QString language;
  QString script;
  QString country;
  bool operator==(const LocaleTag&) const = default;
};

// "en", "zh_CN" or "zh_Hant_TW"; nothing for an empty text or one of more parts.
std::optional<LocaleTag> parseLocaleTag(const QString& text);

bool isSupportedLocale(const QString& name);

// The table that serves the first of the wanted locales whose language the app speaks, else "en".
QString resolveLocale(const QStringList& wanted);

// Makes AppStrings speak the language of the setting, or the system's when the setting is empty.
void loadAppLocalizations(const QString& localeSetting);

// The name of the table in use.
QString currentLocaleName();

// Calls `callback` after every change of language, for as long as `context` lives.
void onLanguageChanged(QObject* context, std::function<void()> callback);

}  // namespace kestrune::app
