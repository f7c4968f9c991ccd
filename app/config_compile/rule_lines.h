// Rules as the text dialect writes them, and their conversion into the engine's rule texts.
#pragma once

#include <QStringList>
#include <optional>

#include "app/config_compile/config_sections.h"

namespace kestrune::app {

// "TYPE,payload,policy[,options]" or "FINAL,policy".
struct RuleLine {
  QString type;  // in upper case
  QString payload;
  QString policy;
  QStringList options;

  bool isFinal() const { return type == u"FINAL" || type == u"MATCH"; }
  bool operator==(const RuleLine&) const = default;
};

// As in the engine, the payload of a logical or expression rule may hold commas.
RuleLine parseRuleLine(const QString& line);
QString formatRuleLine(const RuleLine& rule);

// The lines of the Rule section; without one, the "rules" of a YAML text; else every line.
QStringList readRuleLines(const ConfigSections& text);

// Whether rules of this type reach the engine.
bool isCompiledRuleType(const QString& type);
QString normalizeRulePolicy(const QString& policy);
// Nothing for an incomplete line, or one of a type that is not compiled.
std::optional<QString> convertRuleLine(const QString& line);
QStringList convertRuleLines(const QStringList& lines);

}  // namespace kestrune::app
