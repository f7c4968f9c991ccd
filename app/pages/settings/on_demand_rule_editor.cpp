/*
 * Edits one on-demand rule and hands it back through a callback. The constructor copies the rule
 * into m_draft, and the pickers, lists and URL field bind to fields of that copy, so the caller
 * sees nothing until the save action passes the draft to onSave. SSIDs, domains and DNS servers
 * share one list editor, which adds through a validated dialog and deletes by swipe. The functions
 * at the end give the enum values their labels.
 */
#include "app/pages/settings/on_demand_rule_editor.h"

#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// The row also shows a value that isn't offered.
template <typename T>
TableCell& addPicker(TableSection& rows, const QString& key, const QString& title,
                     std::initializer_list<T> offered, QString (*textOf)(T), Binding<T> value) {
  // Built as a vector because the elements of the initializer list don't outlive this call, while
  // the picker page is made later, at the tap, from the lambda's copy.
  std::vector<Choice<T>> choices;
  for (const T each : offered) choices.push_back({each, textOf(each), {}, enumName(each)});
  return rows.row(key, title).detail([=] { return textOf(value.get()); }).opens([=] {
    return choicePage(title, choices, value);
  });
}

// Returns the message to show, or an empty text if the value may be added. The duplicate check is
// exact and minds case, so "Home" and "home" can both be in a list.
QString validateOnDemandValue(const QString& value, const QStringList& values) {
  if (value.isEmpty()) return AppStrings::emptyTip(AppStrings::add()).trimmed();
  if (values.contains(value)) return AppStrings::existsTip(AppStrings::add()).trimmed();
  return {};
}

}  // namespace

OnDemandRuleEditorPage::OnDemandRuleEditorPage(const OnDemandRuleProps& rule,
                                               std::function<void(const OnDemandRuleProps&)> onSave)
    : TablePage(AppStrings::onDemand()), m_draft(rule) {
  using Action = OnDemandRuleAction;
  using Network = OnDemandRuleNetwork;
  useCloseButton();
  addSaveAction([this, onSave = std::move(onSave)] {
    reportUsageEvent("设置", "保存按需规则");
    // The draft is a member of the page, so it is handed over before the page closes.
    onSave(m_draft.peek());
    close();
  });

  // The evaluate action isn't among the choices. A rule that already has it still shows its label,
  // and keeps it until another action is picked.
  addPicker(section(), "on_demand_rule_action", AppStrings::onDemandBehavior(),
            {Action::connect, Action::disconnect, Action::ignore}, onDemandActionText,
            m_draft.field(&OnDemandRuleProps::action))
      .reports("设置", "选择按需行为");
  addPicker(section({}, AppStrings::onDemandNetworkTip()), "on_demand_rule_network",
            AppStrings::network(), {Network::any, Network::wifi, Network::cellular},
            onDemandNetworkText, m_draft.field(&OnDemandRuleProps::network))
      .reports("设置", "选择按需网络");
  addValueRows(section(AppStrings::onDemandSsidsHeader()), "on_demand_ssid",
               m_draft.field(&OnDemandRuleProps::ssids));
  addValueRows(section(AppStrings::domain(), AppStrings::onDemandDomainsTip()), "on_demand_domain",
               m_draft.field(&OnDemandRuleProps::domains));
  addValueRows(section("DNS", AppStrings::onDemandDnsTip()), "on_demand_dns",
               m_draft.field(&OnDemandRuleProps::dns));
  section(AppStrings::onDemandUrlProbe(), AppStrings::onDemandUrlProbeTip())
      .field("on_demand_url_probe", {}, trimmedText(m_draft.field(&OnDemandRuleProps::urlProbe)),
             {.placeholder = "URL"});
}

void OnDemandRuleEditorPage::addValueRows(TableSection& rows, const QString& key,
                                          Binding<QStringList> values) {
  // The row key contains the value itself, so the keys stay distinct only while a list has no
  // duplicates, which the add dialog sees to. Deleting goes by position, so the index must still
  // match the list when the swipe is carried out.
  rows.each([values] { return values.get(); },
            [&rows, key, values](const QString& value, int index) {
              rows.swipeRow(key + "-" + value, value, swipeToDelete([values, index] {
                              reportUsageEvent("设置", "删除按需值");
                              values.update([index](QStringList& all) { all.removeAt(index); });
                            }));
            });
  const Callback add = [this, values] { addOnDemandValue(values); };
  rows.row(key + "_add", AppStrings::add())
      .leading(addCircleButton(key + "_add_button", add), 10)
      .titleColor(kSecondaryGrey)
      .onTap(add);
}

void OnDemandRuleEditorPage::addOnDemandValue(Binding<QStringList> values) {
  reportUsageEvent("设置", "添加按需值");
  // The dialog checks against a copy of the list taken as it opens. The text is trimmed both for
  // the check and for storing, so " a " is refused if "a" is there and is otherwise stored as "a".
  // A cancelled dialog gives no text and leaves the list alone.
  showTextFormDialog(AppStrings::add(), [taken = values.get()](const QString& text) {
    return validateOnDemandValue(text.trimmed(), taken);
  }).then(this, [values](const std::optional<QString>& text) {
    if (text) values.update([&](QStringList& all) { all.append(text->trimmed()); });
  });
}

QString onDemandActionText(OnDemandRuleAction action) {
  switch (action) {
    case OnDemandRuleAction::connect:
      return AppStrings::connection();
    case OnDemandRuleAction::disconnect:
      return AppStrings::onDemandDisconnect();
    case OnDemandRuleAction::evaluate:
      return AppStrings::onDemandEvaluate();
    case OnDemandRuleAction::ignore:
      return AppStrings::onDemandIgnore();
  }
  // Reached only with a value outside the named ones. Having no default case lets the compiler
  // warn when an action is added without a label.
  return {};
}

QString onDemandNetworkText(OnDemandRuleNetwork network) {
  switch (network) {
    case OnDemandRuleNetwork::any:
      return "Any";
    case OnDemandRuleNetwork::wifi:
      return "Wi-Fi";
    case OnDemandRuleNetwork::cellular:
      return AppStrings::cellularData();
  }
  return {};
}

}  // namespace kestrune::app
