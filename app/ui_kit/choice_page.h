// Pages that pick one value from a list: the current one has a check mark, and a tap chooses and
// closes.
//
//   section.row("tcp_max_read_length", title).detail(...).opens([=] {
//     return choicePage<int>(title, {{0, "0"}, {4096, "4096"}}, setting, {.keyPrefix =
//     "tcp_max_read_"});
//   });
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

template <typename T>
struct Choice {
  T value;
  QString label;
  QString subtitle;
  // After the page's key prefix; the label if empty.
  QString key;
};

struct ChoicePageOptions {
  QString header;
  QString footer;
  QString keyPrefix = "choice_";
  // The dark grey bar of the editors.
  bool editorBar = false;
  // Reported on every tap.
  QString usageCategory;
  QString usageAction;
};

class ChoicePage : public TablePage {
 public:
  ChoicePage(const QString& title, ChoicePageOptions options);

  // Adds a row. The page closes before `onChosen` runs.
  TableCell& addChoice(const QString& key, const QString& label, Flag chosen, Callback onChosen);
  // The rows added from now on form a section of their own.
  void startSection(const QString& header = {}, const QString& footer = {});

 private:
  ChoicePageOptions m_options;
  TableSection* m_section = nullptr;
};

// The check mark follows `value`, and a choice is written to it.
template <typename T>
ChoicePage* choicePage(const QString& title, const std::vector<Choice<T>>& choices,
                       std::type_identity_t<Binding<T>> value, ChoicePageOptions options = {}) {
  auto* page = new ChoicePage(title, std::move(options));
  for (const Choice<T>& choice : choices) {
    page->addChoice(
            choice.key.isEmpty() ? choice.label : choice.key, choice.label,
            [value, own = choice.value] { return value.get() == own; },
            [value, own = choice.value] { value.set(own); })
        .subtitle(choice.subtitle)
        .rowHeight(choice.subtitle.isEmpty() ? TableCell::kHeight : 52);
  }
  return page;
}

// Texts that are their own labels. Without any it shows "No data".
ChoicePage* textChoicePage(const QString& title, const QStringList& texts, Binding<QString> value,
                           ChoicePageOptions options = {});

// "Enable" and "Disable", with the keys "choice_enable" and "choice_disable". The usage action is
// reported after "开启" or "关闭".
ChoicePage* switchOptionPage(const QString& title, Binding<bool> value,
                             ChoicePageOptions options = {});

// "Enable" or "Disable", for the detail of the row that opens such a page.
QString enabledText(bool enabled);

}  // namespace kestrune::app
