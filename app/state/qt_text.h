// Texts crossing between Qt and base/, which speaks UTF-8. With this header a QString can be an
// argument of Fail() and fmt::format().
#pragma once

#include <fmt/format.h>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::app {

// Every character, a byte-order mark at the front too: QString::fromUtf8 drops that one, and a
// name or a text that begins with it would come back out changed.
inline QString toQString(std::string_view utf8) {
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                     QStringConverter::Flag::Stateless);
  return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}
inline QString toQString(const Error& error) { return toQString(error.text()); }

// The text of a file, or of what a file was turned into, without the byte-order mark that some
// editors put before UTF-8 to say how it is written.
inline QString fileText(std::string_view utf8) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (utf8.starts_with(kByteOrderMark)) utf8.remove_prefix(kByteOrderMark.size());
  return toQString(utf8);
}

// The first `length` characters of `text`, never half of a pair, and an ellipsis where it is
// longer.
inline QString shortened(QString text, qsizetype length) {
  if (text.size() <= length) return text;
  text.truncate(text[length - 1].isHighSurrogate() ? length - 1 : length);
  return text + u'\u2026';
}

inline QByteArray toQByteArray(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Valid for as long as `bytes` is.
inline std::string_view toView(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<size_t>(bytes.size())};
}

inline std::filesystem::path toPath(const QString& path) { return path.toStdU16String(); }
inline QString fromPath(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

// fmt::format, giving a QString. Unlike chained QString::arg(), it never reads an argument as a
// placeholder.
template <typename... Args>
QString qformat(fmt::format_string<const Args&...> format, const Args&... args) {
  return toQString(fmt::vformat(format, fmt::make_format_args(args...)));
}

}  // namespace kestrune::app

template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
  auto format(const QString& text, format_context& out) const {
    return formatter<std::string_view>::format(text.toStdString(), out);
  }
};
