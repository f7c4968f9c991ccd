#include "platform/desktop/link_schemes.h"

#include <QDir>

#include "platform/desktop/windows/registry.h"
#include "platform/windows_text/registry_values.h"

namespace kestrune::platform {

// Windows shows the program's own icon for its links, so the picture is not needed.
Status RegisterLinkSchemes(const QStringList& schemes, const QString& program, const QByteArray&) {
  const QString command =
      QString::fromStdString(LinkOpenCommand(QDir::toNativeSeparators(program).toStdString()));
  for (const QString& scheme : schemes) {
    if (!IsValidLinkScheme(scheme.toStdString())) {
      return Fail("{} cannot be a link scheme", scheme.toStdString());
    }
    const QString key = R"(Software\Classes\)" + scheme;
    TRY(WriteText(key, "URL Protocol", ""));
    TRY(WriteText(key + R"(\shell\open\command)", "", command));
  }
  return {};
}

}  // namespace kestrune::platform
