#include "app/pages/config/code_find_panel.h"

#include <QBoxLayout>
#include <QKeyEvent>

#include "app/l10n/app_strings.h"
#include "app/pages/config/code_editor.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/buttons.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {
namespace {

constexpr int kMaxPatternLength = 256;
constexpr int kWideSearchGroup = 360;

QColor tonalFill() { return withOpacity(kAccentBlue, theme().isDark() ? 0.35 : 0.15); }

PlainButton* optionToggle(const QString& key, const QString& label, Binding<bool> on) {
  auto* button = new PlainButton(key, label, [on] { on.set(!on.get()); });
  button->textSize(14, QFont::Medium)
      .padding(0)
      .color([on] { return on.get() ? theme().colorOf(ColorKey::textLabelText) : kSecondaryGrey; })
      .filled([on] { return on.get() ? tonalFill() : QColor(Qt::transparent); })
      .setFixedSize(28, 28);
  return button;
}

}  // namespace

CodeFindPanel::CodeFindPanel(CodeEditor& editor)
    : m_editor(editor),
      m_searchGroup(new QWidget),
      m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this)) {
  setObjectName("find_panel");
  auto* field = new AppTextField("find_field", editor.findOptions.field(&FindOptions::pattern),
                                 {.placeholder = AppStrings::find(),
                                  .maxLength = kMaxPatternLength,
                                  .size = 16,
                                  .onSubmit = [&editor] { editor.moveMatch(1); }});
  auto* box = new Card([] { return withOpacity(kSecondaryGrey, 0.16); }, 8);
  auto* boxLayout = new QHBoxLayout(box);
  boxLayout->setContentsMargins(8, 6, 8, 6);
  boxLayout->addWidget(field);

  auto* search = new QHBoxLayout(m_searchGroup);
  search->setContentsMargins(0, 0, 0, 0);
  search->setSpacing(8);
  search->addWidget(box, 1);
  search->addWidget(
      optionToggle("find_case", "Aa", editor.findOptions.field(&FindOptions::caseSensitive)));
  search->addWidget(
      optionToggle("find_regex", ".*", editor.findOptions.field(&FindOptions::regex)));

  auto* counter = new Label(
      [&editor] {
        const auto [index, count] = editor.findResult().get();
        return count == 0 ? AppStrings::none() : qformat("{}/{}", index + 1, count);
      },
      {.size = 16});
  counter->setObjectName("find_counter");
  auto* navigation = new QHBoxLayout;
  navigation->setSpacing(2);
  navigation->addWidget(counter, 1);
  for (const int step : {-1, 1}) {
    auto* button =
        new PlainButton(step < 0 ? "find_previous" : "find_next", step < 0 ? Icon::up : Icon::down,
                        [&editor, step] { editor.moveMatch(step); });
    navigation->addWidget(
        &button->iconSize(16).enabledWhen([&editor] { return editor.findResult()->count > 0; }));
  }
  auto* close =
      new PlainButton("find_close", Icon::close, [&editor] { editor.finding.set(false); });
  navigation->addWidget(&close->iconSize(16).filled(tonalFill).tooltip(AppStrings::done()));

  m_layout->setContentsMargins(16, 10, 16, 10);
  m_layout->setSpacing(12);
  m_layout->addWidget(m_searchGroup, 3);
  m_layout->addLayout(navigation, 2);

  showWhen(this, editor.finding);
  editor.finding.listen(this, [&editor, field](bool open) {
    if (!open) return editor.setFocus();
    field->setFocus();
    field->selectAll();
  });
}

bool CodeFindPanel::event(QEvent* event) {
  if (event->type() == QEvent::Resize) {
    const bool narrow = Stage::isNarrow();
    m_layout->setDirection(narrow ? QBoxLayout::BottomToTop : QBoxLayout::LeftToRight);
    m_searchGroup->setMaximumWidth(narrow ? QWIDGETSIZE_MAX : kWideSearchGroup);
  }
  // Escape ends the search rather than leave the page.
  const bool isKey = event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress;
  if (isKey && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    if (event->type() == QEvent::KeyPress) m_editor.finding.set(false);
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

}  // namespace kestrune::app
