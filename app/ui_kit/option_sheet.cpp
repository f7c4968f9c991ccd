/*
 * Builds a column of cards inside a scroll view and opens it as a layer at the bottom of the
 * stage. The first card holds the header and the actions, the last one the cancel row. Each row
 * closes the layer through the sheet widget, and an action row then runs its callback.
 */
#include "app/ui_kit/option_sheet.h"

#include "app/l10n/app_strings.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/dialog_button.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/stage.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {

void showOptionSheet(QObject* context, std::vector<MenuAction> actions,
                     OptionSheetOptions options) {
  auto* groups = new QWidget;
  auto* sheet = new ScrollView(groups);
  auto* layout = new Column(groups);
  layout->setSpacing(8);
  const bool large = options.large;
  const auto addGroup = [=] {
    auto* card =
        new Card([large] { return large && !theme().isDark() ? kWhite : theme().dialogColor(); },
                 large ? 12 : 14);
    layout->addWidget(card);
    return new Column(card);
  };

  // With neither header nor actions this card is left out, so no empty one shows above the cancel
  // row.
  if (!options.header.isEmpty() || !actions.empty()) {
    Column* group = addGroup();
    if (!options.header.isEmpty()) {
      group->addWidget(new Label(options.header.left(300), {.size = large ? 16.0 : 14.0,
                                                            .color = ColorKey::detailLabelText,
                                                            .alignment = Qt::AlignHCenter,
                                                            .wrap = true,
                                                            .margins = {16, 12, 16, 12}}));
    }
    for (const MenuAction& action : actions) {
      // The callback is copied because `actions` is gone by the time a row is pressed. A null
      // `context` counts as a dead one, so no action would run.
      const auto choose = [sheet, alive = QPointer(context), onChosen = action.onChosen] {
        closeDialog(sheet);
        if (alive && onChosen) onChosen();
      };
      // The count is taken before this row is added, so the first row has a line above it only
      // when a header precedes it.
      group->addWidget(new DialogButton(action.key, action.label, choose,
                                        {.destructive = action.destructive,
                                         .large = large,
                                         .lineAbove = group->count() > 0,
                                         .icon = action.icon}));
    }
  }
  addGroup()->addWidget(new DialogButton("sheet_cancel", AppStrings::cancel(),
                                         [sheet] { closeDialog(sheet); },
                                         {.bold = true, .large = large, .lineAbove = false}));

  // On a stage of 400 by 800 the sheet is 384 wide at x 8, and content 300 high starts at y 492.
  // Content higher than 784 is capped there and has to scroll.
  const auto place = [groups](QSize stage) {
    const int width = std::min(stage.width() - 16, 500);
    const int height = std::min(heightAtWidth(groups, width), stage.height() - 16);
    return QRect((stage.width() - width) / 2, stage.height() - 8 - height, width, height);
  };
  Layer::open(sheet, {.blur = false, .place = place});
}

}  // namespace kestrune::app
