#include "app/pages/config/test_rules_page.h"

#include "app/config_compile/store_file.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Those that the core was last given; without a profile, those of the file in use.
Result<QStringList> rulesInForce(const AppPaths& paths) {
  const QString applied = readTextFile(paths.coreConfigPath()).value_or(QString());
  if (!applied.trimmed().isEmpty()) return readRuleLines(parseConfigSections(applied));
  const ConfigFileStore store(paths);
  const ConfigFileIndex index = TRY(store.loadConfigIndex());
  const QString text = TRY(store.readConfigText(index.currentId));
  return convertRuleLines(readRuleLines(parseConfigSections(text)));
}

}  // namespace

TestRulesPage::TestRulesPage(App& app) : TablePage(AppStrings::testRules()) {
  const auto run = [this, &app] { test(app); };
  TableSection& question = section();
  question.field("test_rules_field", {}, m_destination,
                 {.placeholder = AppStrings::testRulesHint(), .maxLength = 2048, .onSubmit = run});
  question.action("test_rules_run", AppStrings::test(), run).centered().enabledWhen([this] {
    return !m_destination->trimmed().isEmpty();
  });

  rebuildOn([this] { return m_result.get(); },
            [this](const std::optional<RuleTestResult>& result) {
              if (!result) return;
              TableSection& rows = section(AppStrings::result(),
                                           result->undecided == 0
                                               ? QString()
                                               : AppStrings::undecidedRulesTip(result->undecided));
              if (!result->rule) {
                rows.row("test_rules_none", AppStrings::noMatchingRule());
                return;
              }
              const RuleLine& rule = *result->rule;
              rows.row("test_rules_type", AppStrings::type()).detail(rule.type);
              if (!rule.isFinal())
                rows.row("test_rules_value", AppStrings::value()).detail(rule.payload);
              rows.row("test_rules_policy", AppStrings::strategy()).detail(rule.policy);
            });
}

void TestRulesPage::test(App& app) {
  runInWorker([paths = app.paths, destination = m_destination.peek()]() -> Result<RuleTestResult> {
    const QStringList rules = TRY(rulesInForce(paths));
    if (const auto result = testRules(rules, destination)) return *result;
    return Fail("{}", AppStrings::invalidValueTip(AppStrings::address()));
  }).onResult(this, [this](const Result<RuleTestResult>& result) {
    m_result.set(result ? std::optional(*result) : std::nullopt);
    if (!result) showResultHud(result.error());
  });
}

}  // namespace kestrune::app
