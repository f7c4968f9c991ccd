#include "app/models/qt_codecs.h"

#include "app/models/date_text.h"

namespace kestrune {

Status Codec<QString>::Decode(const Value& in, QString& out, const Place& at) {
  std::string text;
  TRY(Codec<std::string>::Decode(in, text, at));
  out = app::toQString(text);
  return {};
}

Value Codec<QString>::Encode(const QString& value) { return value.toStdString(); }

Status Codec<QDateTime>::Decode(const Value& in, QDateTime& out, const Place& at) {
  const std::optional<QDateTime> date = app::parseOptionalDate(app::textOf(in));
  if (!date) return at.CannotParse("date", "not ISO 8601");
  out = *date;
  return {};
}

Value Codec<QDateTime>::Encode(const QDateTime& value) {
  return value.toString(Qt::ISODateWithMs).toStdString();
}

Status Codec<QSet<QString>>::Decode(const Value& in, QSet<QString>& out, const Place& at) {
  QStringList texts;
  TRY(Codec<QStringList>::Decode(in, texts, at));
  out = QSet<QString>(texts.begin(), texts.end());
  return {};
}

Value Codec<QSet<QString>>::Encode(const QSet<QString>& value) {
  QStringList texts = value.values();
  texts.sort();
  return kestrune::Encode(texts);
}

}  // namespace kestrune
