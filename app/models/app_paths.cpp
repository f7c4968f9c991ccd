#include "app/models/app_paths.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "app/state/qt_text.h"

namespace kestrune::app {

AppPaths AppPaths::standard() {
  QCoreApplication::setApplicationName("Kestrune");  // which the folders are named after
  const auto folder = &QStandardPaths::writableLocation;
  return {.support = folder(QStandardPaths::AppDataLocation),
          .temporary = folder(QStandardPaths::TempLocation),
          .cache = folder(QStandardPaths::CacheLocation),
          .downloads = folder(QStandardPaths::DownloadLocation),
          .program = QCoreApplication::applicationDirPath()};
}

QString AppPaths::profileFilePath(qint64 id) const {
  return inSupport(qformat("profiles/{}.yaml", id));
}

QString AppPaths::scriptFilePath(qint64 id) const {
  return inSupport(qformat("scripts/{}.js", id));
}

}  // namespace kestrune::app
