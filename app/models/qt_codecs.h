// Lets the app's records (see base/record.h) have fields of Qt's types and of its enumerations.
// A record is then read with DecodeAs<T>(value), written with Encode(record) and shown with
// TextForm(record).
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>

#include "app/models/app_enum.h"
#include "app/state/qt_text.h"
#include "base/record.h"

namespace kestrune {

KESTRUNE_DECLARE_CODEC(QString);
// ISO 8601. A text with a zone gives UTC, one without gives local time.
KESTRUNE_DECLARE_CODEC(QDateTime);
// Written in sorted order.
KESTRUNE_DECLARE_CODEC(QSet<QString>);

template <typename T>
struct Codec<QList<T>> : ListCodec<QList<T>> {};
template <typename Key, typename T>
struct Codec<QMap<Key, T>> : MapCodec<QMap<Key, T>> {};
template <typename Key, typename T>
struct Codec<QList<std::pair<Key, T>>> : MapCodec<QList<std::pair<Key, T>>, Key, T> {};

template <app::AppEnum E>
struct Codec<E> {
  static Status Decode(const Value& in, E& out, const Place& at) {
    if (!in.IsString()) return at.Mismatch("string", in);
    out = TRY(app::parseEnum<E>(app::toQString(in.AsString())));
    return {};
  }
  static Value Encode(E value) { return app::enumText(value).toStdString(); }
  static std::string Text(E value) {
    return fmt::format("{}.{}", internal::TypeName<E>(), app::enumName(value));
  }
};

namespace app {

// A map whose order counts.
using TextPairs = QList<std::pair<QString, QString>>;

inline Value toValue(const QString& text) { return text.toStdString(); }
// Empty for anything but a text.
inline QString textOf(const Value& value) { return toQString(value.AsString()); }

// For a section that takes its defaults, as a whole, when something inside it is wrong.
template <typename R>
struct OrDefault : Codec<R> {
  static Status Decode(const Value& in, R& out, const Place& at) {
    if (!in.IsMap()) return at.Mismatch("map", in);
    if (!Codec<R>::Decode(in, out, at)) out = R();
    return {};
  }
};

// For a section whose values fall back one by one: a value that does not decode leaves its field
// as it was, and the rest is read.
template <typename R>
struct FieldByField : Codec<R> {
  static Status Decode(const Value& in, R& out, const Place& at) {
    if (!in.IsMap()) return at.Mismatch("map", in);
    (void)Codec<R>::Decode(in, out, at);
    return {};
  }
};

// For a list that leaves out the records that are wrong.
template <typename R>
struct LenientList : Codec<QList<R>> {
  static Status Decode(const Value& in, QList<R>& out, const Place& at) {
    if (!in.IsList()) return at.Mismatch("slice", in);
    out.clear();
    for (const Value& item : in.AsList()) {
      if (Result<R> record = DecodeAs<R>(item)) out << std::move(*record);
    }
    return {};
  }
};

}  // namespace app
}  // namespace kestrune
