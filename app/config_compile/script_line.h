// A line of the dialect's Script section. Three forms are read, and the first is written:
//
//   name = type=http-response,pattern=^/api/,script-path=s.js
//   http-response = ^/api/ script-path=s.js
//   http-response ^/api/ script-path=s.js
#pragma once

#include <QStringList>
#include <utility>

namespace kestrune::app {

using ScriptOptions = QList<std::pair<QString, QString>>;

struct ScriptLine {
  QString name;
  QString type = "http-response";
  QString engine = "jsc";
  QString scriptPath;
  QString pattern;
  int maxSize = 131072;
  bool requiresBody = false;
  bool binaryBodyMode = false;
  int timeout = 10;
  int scriptUpdateInterval = 0;
  QString argument;
  bool debug = false;
  bool enable = true;
  ScriptOptions extraOptions;  // what the fields above do not cover, in the line's order
  bool operator==(const ScriptLine&) const = default;
};

QStringList scriptTypes();
ScriptLine parseScriptLine(const QString& line);
QString formatScriptLine(const ScriptLine& script);

}  // namespace kestrune::app
