#include "app/pages/config/config_document.h"

#include "app/config_compile/rule_lines.h"
#include "app/pages/config/feedback.h"
#include "app/ui_kit/hud.h"

namespace kestrune::app {
namespace {

QStringList ruleLinesOf(const ConfigSections& text) {
  QStringList lines = readRuleLines(text);
  if (!text.hasSection(section::kRule)) {
    lines.removeIf([](const QString& line) {
      const RuleLine rule = parseRuleLine(line);
      return rule.policy.isEmpty() || rule.type.contains(u' ') || rule.type.contains(u'=');
    });
  }
  return lines;
}

}  // namespace

ConfigDocument::ConfigDocument(ConfigActions& configs, const QString& id)
    : m_configs(configs), m_id(id), m_rules([this] { return ruleLinesOf(m_sections.get()); }) {
  // An update from the file's URL or an upload may come at any time.
  watch(
      this, [this] { return entry() != nullptr ? entry()->lastUpdate : QDateTime(); },
      [this] {
        if (m_savesPending == 0) reloadConfigText();
      });
}

QString ConfigDocument::name() const { return entry() != nullptr ? entry()->name : QString(); }

void ConfigDocument::reloadConfigText() {
  m_configs.readConfigText(m_id).onResult(this, [this](const Result<QString>& text) {
    if (!text) return showResultHud(text.error());
    if (m_savesPending > 0) return;
    m_sections.set(parseConfigSections(*text));
    m_loaded.set(true);
  });
}

QStringList ConfigDocument::lines(QStringView name) const {
  return name == section::kRule ? m_rules.get() : sections().sectionLines(name);
}

void ConfigDocument::edit(const std::function<void(ConfigSections&)>& change) {
  if (!m_loaded.peek()) return;
  ConfigSections text = m_sections.peek();
  // With any section added, the text would no longer be read as YAML or as a list of rules.
  if (!text.hasSection(section::kRule)) text.appendLines(section::kRule, m_rules.peek());
  const ConfigSections before = text;
  change(text);
  if (text != before) showFailureOf(replaceText(text.text()));
}

Future<void> ConfigDocument::replaceText(const QString& text) {
  m_sections.set(parseConfigSections(text));
  ++m_savesPending;
  return m_configs.saveConfigContent(m_id, text)
      .onDone(this, [this] { --m_savesPending; })
      .onError(this, [this](const Error&) { reloadConfigText(); });
}

Binding<QString> ConfigDocument::generalValue(const QString& key) {
  return {[this, key] { return parseGeneralSection(sections()).value(key); },
          [this, key](const QString& value) {
            edit([&](ConfigSections& text) { text.setValue(section::kGeneral, key, value); });
          }};
}

}  // namespace kestrune::app
