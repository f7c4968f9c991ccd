/*
 * Lays out the switches and the list of rules for connecting on demand. The switches bind straight
 * to fields of the app settings. The rules go through one binding from onDemandRulesOf, which
 * reads them as a list and stores a changed list whole. The rows, the two add buttons and the
 * editor share it, so a rule confirmed in the editor is stored where the list reads its rows.
 */
#include "app/pages/settings/connect_on_demand_page.h"

#include "app/models/on_demand_rules.h"
#include "app/pages/settings/on_demand_rule_editor.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Storing the rules also stores what is derived from them.
Binding<OnDemandRules> onDemandRulesOf(AppState& state) {
  return {[&state] { return effectiveOnDemandRules(state.appSetting.get()); },
          [&state](const OnDemandRules& rules) {
            state.appSetting.set(applyOnDemandRules(state.appSetting.peek(), rules));
            state.excludeSSIDs.set(disconnectRuleSsids(rules));
          }};
}

// Without an index the rule is a new one.
void openOnDemandRuleEditor(Binding<OnDemandRules> rules, std::optional<int> index) {
  reportUsageEvent("设置", index ? "编辑按需规则" : "添加按需规则");
  // A copy of the list. A new rule is appended only to this copy, so the stored rules stay as they
  // are until the editor hands a rule back.
  OnDemandRules edited = rules.get();
  if (!index) edited.append(OnDemandRuleProps());
  // With three rules stored, a new one makes the copy four long and gets place 3.
  const qsizetype place = index.value_or(edited.size() - 1);
  // The lambda owns the list as it was when the editor opened, and needs mutable to write into it.
  // It replaces the one rule and stores the whole list.
  presentPage(new OnDemandRuleEditorPage(edited[place], [=](const OnDemandRuleProps& rule) mutable {
    edited[place] = rule;
    rules.set(edited);
  }));
}

// The row and its callbacks know the rule by its index alone, so they fit only the list they were
// built from: removing rule 1 turns rule 2 into rule 1.
void addRuleRow(TableSection& rows, Binding<OnDemandRules> rules, const OnDemandRuleProps& rule,
                int index) {
  const Callback remove = [rules, index] {
    reportUsageEvent("设置", "删除按需规则");
    rules.update([index](OnDemandRules& all) { all.removeAt(index); });
  };
  rows.swipeRow("on_demand_rule_" + QString::number(index), onDemandActionText(rule.action),
                swipeToDelete(remove))
      .detail(onDemandNetworkText(rule.network))
      .chevron()
      .onTap([rules, index] { openOnDemandRuleEditor(rules, index); });
}

}  // namespace

ConnectOnDemandPage::ConnectOnDemandPage(App& app) : TablePage(AppStrings::onDemand()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  section(AppStrings::alwaysOn(), AppStrings::alwaysOnTip())
      .toggle("always_on", AppStrings::alwaysOn(), settings.field(&AppSettingProps::alwaysOn))
      .reports("设置", "始终开启");
  section(AppStrings::onDemand(), AppStrings::onDemandTip())
      .toggle("on_demand", AppStrings::onDemand(),
              settings.field(&AppSettingProps::onDemandEnabled))
      .reports("设置", "按需连接");
  TableSection& other = section(AppStrings::onDemandOther(), AppStrings::disconnectOnSleepTip());
  other
      .toggle("disconnect_on_sleep", AppStrings::disconnectOnSleep(),
              settings.field(&AppSettingProps::disconnectOnSleep))
      .reports("设置", "休眠断开");
  other
      .toggle("show_disconnect_info", AppStrings::showDisconnectInfo(),
              settings.field(&AppSettingProps::showDisconnectInfo))
      .reports("设置", "显示断开信息");

  const Binding<OnDemandRules> rules = onDemandRulesOf(app.state);
  const Callback addRule = [rules] { openOnDemandRuleEditor(rules, std::nullopt); };
  bar().addAction("on_demand_add", Icon::add, AppStrings::add(), addRule);
  auto* addButton = new PlainButton("on_demand_rules_add", Icon::add, addRule);
  addButton->iconSize(16).color(kSecondaryGrey).padding(0, 0).tooltip(AppStrings::add());
  TableSection& rows = section(AppStrings::onDemandRules()).headerTrailing(addButton);
  // The builder keeps a reference to the section it fills, so the section must live as long as the
  // builder does.
  rows.each([rules] { return rules.get(); },
            [&rows, rules](const OnDemandRuleProps& rule, int index) {
              addRuleRow(rows, rules, rule, index);
            });
}

}  // namespace kestrune::app
