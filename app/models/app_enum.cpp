#include "app/models/app_enum.h"

#include "app/state/qt_text.h"

namespace kestrune::app::internal {

QStringList splitNames(const char* declaration) {
  return QString(declaration).remove(' ').split(',');
}

Result<qsizetype> indexOfText(const QStringList& texts, const QString& text) {
  const qsizetype index = texts.indexOf(text);
  if (index < 0) return Fail("`{}` is not one of the supported values: {}", text, texts.join(", "));
  return index;
}

}  // namespace kestrune::app::internal
