// A row that shows which of some values is chosen, and opens the page to choose on.
#pragma once

#include <algorithm>
#include <span>

#include "app/ui_kit/choice_page.h"

namespace kestrune::app {

// The detail is the label of the chosen value, and empty for a value that is not among them.
template <typename T>
TableCell& addChoiceRow(TableSection& section, const QString& key, const QString& title,
                        const std::vector<Choice<T>>& choices,
                        std::type_identity_t<Binding<T>> value,
                        const ChoicePageOptions& options = {}) {
  return section.row(key, title)
      .detail([=] {
        const auto chosen = std::ranges::find(choices, value.get(), &Choice<T>::value);
        return chosen == choices.end() ? QString() : chosen->label;
      })
      .opens([=] { return choicePage(title, choices, value, options); });
}

// For numbers, which are their own labels. The detail shows any number.
inline TableCell& addNumberChoiceRow(TableSection& section, const QString& key,
                                     const QString& title, std::span<const int> numbers,
                                     Binding<int> value, const ChoicePageOptions& options = {}) {
  std::vector<Choice<int>> choices;
  for (const int number : numbers) choices.push_back({number, QString::number(number)});
  return section.row(key, title).detail([=] { return QString::number(value.get()); }).opens([=] {
    return choicePage(title, choices, value, options);
  });
}

}  // namespace kestrune::app
