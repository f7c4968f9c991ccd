/*
 * Builds list pages whose rows read their check mark through a getter and act on a tap after
 * closing the page; rows go into a current section, which the first one opens if startSection()
 * has not.
 */
#include "app/ui_kit/choice_page.h"

#include "app/l10n/app_strings.h"

namespace kestrune::app {

ChoicePage::ChoicePage(const QString& title, ChoicePageOptions options)
    : TablePage(title), m_options(std::move(options)) {
  if (m_options.editorBar) bar().setColor(kEditorBarColor);
}

void ChoicePage::startSection(const QString& header, const QString& footer) {
  m_section = &section(header, footer);
}

TableCell& ChoicePage::addChoice(const QString& key, const QString& label, Flag chosen,
                                 Callback onChosen) {
  // The header and footer of the options are used only here, so a page that calls startSection()
  // before its first choice does not show them.
  if (m_section == nullptr) startSection(m_options.header, m_options.footer);
  return m_section->row(m_options.keyPrefix + key, label)
      .checked(std::move(chosen))
      .reports(m_options.usageCategory, m_options.usageAction)
      .onTap([this, onChosen = std::move(onChosen)] {
        close();
        onChosen();
      });
}

ChoicePage* textChoicePage(const QString& title, const QStringList& texts, Binding<QString> value,
                           ChoicePageOptions options) {
  std::vector<Choice<QString>> choices;
  for (const QString& text : texts) choices.push_back({text, text});
  ChoicePage* page = choicePage(title, choices, std::move(value), std::move(options));
  // Without texts no choice has been added. This row bypasses addChoice(), so it has no check mark
  // and does not close the page.
  if (texts.isEmpty()) page->section().row("no_data", AppStrings::noData());
  return page;
}

ChoicePage* switchOptionPage(const QString& title, Binding<bool> value, ChoicePageOptions options) {
  auto* page = new ChoicePage(title, options);
  for (bool on : {true, false}) {
    TableCell& row = page->addChoice(
        on ? "enable" : "disable", enabledText(on), [=] { return value.get() == on; },
        [=] { value.set(on); });
    // addChoice() has given both rows the same action. This sets one for each, so that turning on
    // and turning off can be told apart.
    if (!options.usageAction.isEmpty())
      row.reports(options.usageCategory, (on ? "开启" : "关闭") + options.usageAction);
  }
  return page;
}

QString enabledText(bool enabled) {
  return enabled ? AppStrings::enabledOption() : AppStrings::disabledOption();
}

}  // namespace kestrune::app
