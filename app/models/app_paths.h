// Where the app keeps things, and finds what works beside it. Everything lasting lies under the
// support folder, which is also the core's home. Tests point one of these at a temporary folder.
#pragma once

#include <QString>

namespace kestrune::app {

struct AppPaths {
  QString support;
  QString temporary;
  QString cache;
  QString downloads;
  QString program;  // the folder of the running program, where the core and the assets are
  QString helper;   // the helper service's address, where it is not the installed one's

  // As the platform has them for the current user.
  static AppPaths standard();

  QString inSupport(const QString& name) const { return support + '/' + name; }
  QString coreConfigPath() const { return inSupport("config.yaml"); }
  QString databaseFilePath() const { return inSupport("database.sqlite"); }
  QString preferencesPath() const { return inSupport("shared_preferences.json"); }
  QString profileFilePath(qint64 id) const;
  QString scriptFilePath(qint64 id) const;
};

}  // namespace kestrune::app
