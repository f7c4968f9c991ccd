// Any text may arrive as a configuration file or a module.
#include "app/config_compile/config_lines.h"
#include "app/config_compile/routing_config.h"
#include "app/config_compile/rule_lines.h"
#include "app/config_compile/script_line.h"

using namespace kestrune;
using namespace kestrune::app;

// Takes one text as a whole configuration, as single lines and as editable sections. Only the
// sections have their results checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), size);
  ValueMap config;
  applyRoutingConfig(config, {text, text, {text}}, {});

  for (const QString& line : text.split(u'\n')) {
    formatScriptLine(parseScriptLine(line));
    formatHeaderRewriteLine(parseHeaderRewriteLine(line));
    formatBodyRewriteLine(parseBodyRewriteLine(line));
  }

  ConfigSections sections(text);
  // Without edits the text must come back unchanged.
  if (sections.text() != text) std::abort();
  const QStringList hosts = sections.sectionLines(section::kHost);
  QStringList rules = sections.sectionLines(section::kRule);
  sections.insertLine(section::kRule, rules.size(), "FINAL,DIRECT");
  // With rules A and B the new line goes in at 2 and moves to 0, giving FINAL, A, B, as the
  // prepend below does.
  sections.moveLine(section::kRule, rules.size(), 0);
  rules.prepend("FINAL,DIRECT");
  // Parsed afresh, so the written text is what gets compared.
  const ConfigSections edited(sections.text());
  if (edited.sectionLines(section::kRule) != rules) std::abort();
  if (edited.sectionLines(section::kHost) != hosts) std::abort();
  return 0;
}
