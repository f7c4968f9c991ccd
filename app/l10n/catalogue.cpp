#include <QLocale>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "app/l10n/app_strings.h"
#include "app/l10n/languages.h"
#include "app/l10n/plural.h"

namespace kestrune::app {
namespace {

// The marks that compile_messages.py leaves in a row.
constexpr QChar kArgumentMark(1);
constexpr QChar kFormSeparator(2);

struct MessageTable {
  const char* locale;
  const char16_t* rows[AppStrings::kCount];  // null where the language lacks the row
};

#include "app/l10n/message_tables.inc"

constexpr const MessageTable& kEnglish = kTables[0];
constinit std::atomic<const MessageTable*> currentTable = &kEnglish;

const MessageTable& tableWithRow(int index) {
  const MessageTable* table = currentTable;
  return table->rows[index] != nullptr ? *table : kEnglish;
}

QString rowText(const MessageTable& table, int index) {
  const QStringView row(table.rows[index]);
  return QString::fromRawData(row.data(), row.size());
}

const MessageTable* findTable(const QString& name) {
  for (const MessageTable& table : kTables) {
    if (name == QLatin1String(table.locale)) return &table;
  }
  return nullptr;
}

struct Listener {
  QPointer<QObject> context;
  std::function<void()> callback;
};

std::vector<Listener>& listeners() {
  static std::vector<Listener> all;
  std::erase_if(all, [](const Listener& listener) { return !listener.context; });
  return all;
}

}  // namespace

QString AppStrings::text(int index) { return rowText(tableWithRow(index), index); }

QString AppStrings::text(int index, const QString& argument) {
  return text(index).replace(kArgumentMark, argument);
}

QString AppStrings::text(int index, qint64 count) {
  const MessageTable& table = tableWithRow(index);
  const QStringList forms = rowText(table, index).split(kFormSeparator);
  QString form = forms.value(static_cast<int>(pluralCategory(table.locale, count)), forms.first());
  return form.replace(kArgumentMark, QString::number(count));
}

QString AppStrings::lookup(const QString& key) {
  const std::string name = key.toStdString();
  const auto* found = std::lower_bound(std::begin(kKeys), std::end(kKeys), name);
  if (found == std::end(kKeys) || *found != name) return key;
  const QString row = text(static_cast<int>(found - kKeys));
  return row.contains(kArgumentMark) ? key : row;
}

std::optional<LocaleTag> parseLocaleTag(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const QStringList parts = text.split('_');
  if (parts.size() == 1) return LocaleTag{.language = parts[0]};
  if (parts.size() == 2) return LocaleTag{.language = parts[0], .country = parts[1]};
  if (parts.size() == 3) return LocaleTag{parts[0], parts[1], parts[2]};
  return std::nullopt;
}

bool isSupportedLocale(const QString& name) { return findTable(name) != nullptr; }

QString resolveLocale(const QStringList& wanted) {
  for (QString name : wanted) {
    const std::optional<LocaleTag> tag = parseLocaleTag(name.replace('-', '_'));
    if (!tag) continue;
    if (isSupportedLocale(tag->language)) return tag->language;
    if (tag->language != "zh") continue;
    const bool traditional = tag->script.isEmpty() ? QStringList{"TW", "HK", "MO", "Hant"}.contains(
                                                         tag->country, Qt::CaseInsensitive)
                                                   : tag->script == "Hant";
    return traditional ? "zh_TW" : "zh_CN";
  }
  return kEnglish.locale;
}

void loadAppLocalizations(const QString& localeSetting) {
  const MessageTable* table =
      findTable(resolveLocale(parseLocaleTag(localeSetting) ? QStringList{localeSetting}
                                                            : QLocale::system().uiLanguages()));
  if (currentTable.exchange(table) == table) return;
  // A copy, since a listener may add or destroy others.
  for (const Listener& listener : std::vector(listeners())) {
    if (listener.context) listener.callback();
  }
}

QString currentLocaleName() { return currentTable.load()->locale; }

void onLanguageChanged(QObject* context, std::function<void()> callback) {
  listeners().push_back({context, std::move(callback)});
}

}  // namespace kestrune::app
