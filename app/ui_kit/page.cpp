/*
 * Stacks the bar, an optional search bar and tag row, and the body in one vertical layout, and
 * decides how a page is left. The back button and Escape go through goBack(), which ends a search
 * or asks the guard, while close() goes straight to the navigator. Show and hide events drive
 * m_current, which in turn starts and ends polling. The functions at the end find the page around
 * a widget, question guards, or wrap a page in a navigator and layer of its own.
 */
#include "app/ui_kit/page.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include "app/l10n/app_strings.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/navigator.h"
#include "app/ui_kit/stage.h"
#include "app/ui_kit/text_field.h"

namespace kestrune::app {
namespace {

// Chips in lines, wrapping at the right edge.
class TagRow final : public QWidget {
 public:
  explicit TagRow(Binding<QStringList> tags) {
    tags.watch(this, [this, tags](const QStringList& all) {
      // The chips are rebuilt on a change of the list. The member is emptied first, so it holds no
      // chip that is being discarded.
      for (QWidget* chip : std::exchange(m_chips, {})) discard(chip);
      for (const QString& tag : all) {
        m_chips.append(tagChip(tag, true, [tags, tag] {
          tags.update([&](QStringList& list) { list.removeAll(tag); });
        }));
        m_chips.last()->setParent(this);
        // Qt keeps a child hidden if it is added to a parent that already shows, until show() is
        // called.
        m_chips.last()->show();
      }
      arrange();
    });
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(); }

 private:
  void arrange() {
    QRect place(16, 12, 0, 0);
    for (QWidget* chip : m_chips) {
      place.setSize(chip->sizeHint().boundedTo({width() - 32, 100}));
      // At width 300 chips may reach 284. Three of 100 take 16 to 115 and 124 to 223, and the
      // third, which would end at 331, wraps. A chip already at the left edge stays there, so an
      // overlong tag leaves no blank line.
      if (place.left() > 16 && place.right() > width() - 16) place.moveTo(16, place.bottom() + 9);
      chip->setGeometry(place);
      // QRect::right() is the last pixel inside, so adding 9 leaves a gap of 8.
      place.moveLeft(place.right() + 9);
    }
    setFixedHeight(m_chips.isEmpty() ? 0 : place.bottom() + 5);
  }

  QList<QWidget*> m_chips;
};

}  // namespace

Page::Page(Text title)
    : m_bar(new NavigationBar(std::move(title))), m_layout(new QVBoxLayout(this)) {
  m_layout->setContentsMargins({});
  m_layout->setSpacing(0);
  m_layout->setSizeConstraint(QLayout::SetNoConstraint);
  m_layout->addWidget(m_bar, 0, Qt::AlignTop);
  const auto leave = [this] {
    if (m_leaveIcon.get() == Icon::back) return goBack();
    // The cross leaves the whole layer, whichever page it is on; outside a layer just this page
    // closes, with those above it.
    leaveIfAllowed([this] { enclosing<Layer>(this) != nullptr ? closeDialog(this) : close(); });
  };
  // The icon is none until a navigator adopts the page, so the button is hidden before that.
  m_bar->addLeadingAction("back", m_leaveIcon, {}, leave).visibleWhen([this] {
    return m_leaveIcon.get() != Icon::none;
  });
}

void Page::setBody(QWidget* body) {
  if (m_body != nullptr) discard(m_body);
  m_body = body;
  m_layout->addWidget(body, 1);
}

void Page::setBackground(Ink color) {
  color.feed(this, [this](const QColor& value) {
    m_background = value;
    update();
  });
}

PlainButton& Page::addSaveAction(Callback onSave, Flag enabled) {
  return m_bar->addTextAction("save", AppStrings::save(), std::move(onSave))
      .enabledWhen(std::move(enabled));
}

Future<void> Page::push(Page* page) {
  auto* navigator = enclosing<Navigator>(this);
  // Without a navigator around it, a page cannot stack another, so the new one gets its own layer.
  if (navigator == nullptr) return presentPage(page);
  navigator->push(page);
  return page->closed();
}

void Page::close() {
  if (auto* navigator = enclosing<Navigator>(this)) navigator->remove(this);
}

void Page::goBack() {
  if (m_searching.get()) return endSearch();
  leaveIfAllowed([this] { close(); });
}

void Page::leaveIfAllowed(Callback leave) {
  if (!m_mayLeave) return leave();
  // While the guard's answer is pending, further attempts are dropped, so that two quick presses
  // do not ask twice.
  if (std::exchange(m_askingToLeave, true)) return;
  m_mayLeave().onResult(this, [this, leave](const Result<bool>& allowed) {
    // Reset before leave(), which may dispose of this page. A guard that fails counts as a
    // refusal.
    m_askingToLeave = false;
    if (allowed.value_or(false)) leave();
  });
}

void Page::pollWhileCurrent(std::chrono::milliseconds interval,
                            std::function<Future<void>()> poll) {
  m_current.watch(this, [=, this](bool current) {
    if (current) pollLoop(interval, poll);
  });
}

Future<void> Page::pollLoop(std::chrono::milliseconds interval,
                            std::function<Future<void>()> poll) {
  // Tells this run from a later one. If the page is hidden and shown again during the delay,
  // m_current is true once more, but the old loop holds 1 where the count is now 2, so it ends and
  // leaves the polling to the new loop.
  const int appearance = m_appearances;
  while (m_current.peek() && appearance == m_appearances) {
    [[maybe_unused]] const Status outcome = AWAIT_RESULT(poll());  // the next round tries again
    AWAIT(delay(interval));
  }
  co_return {};
}

void Page::enableSearch() {
  auto* searchBar = new NavigationBar({});
  m_layout->insertWidget(0, searchBar, 0, Qt::AlignTop);
  searchBar->addLeadingAction("search_back", Icon::back, AppStrings::cancel(),
                              [this] { endSearch(); });
  auto* box = new Card(ColorKey::searchFieldBackground, 9);
  auto* field = new AppTextField("search_field", m_searchText,
                                 {.placeholder = AppStrings::search(), .maxLength = 256});
  box->setFixedHeight(32);
  (new QHBoxLayout(box))->addWidget(field);
  box->layout()->setContentsMargins(8, 0, 8, 0);
  searchBar->setTitleView(box);
  // The cross first clears the text, and ends the search when pressed on an empty field.
  searchBar
      ->addAction("search_close", Icon::close, AppStrings::clear(),
                  [this] { m_searchText.get().isEmpty() ? endSearch() : m_searchText.set({}); })
      .iconSize(16);

  m_bar->addAction("search", Icon::search, AppStrings::search(), [this] { m_searching.set(true); });
  // The bars are swapped here alone, so whoever changes m_searching, be it the button, goBack() or
  // the navigator, needs to do nothing more.
  m_searching.watch(this, [=, this](bool searching) {
    m_bar->setVisible(!searching);
    searchBar->setVisible(searching);
    if (searching) field->setFocus();
  });
}

// The navigator calls this on pages that may have no search under way, so it must stay harmless
// then.
void Page::endSearch() {
  m_searchText.set({});
  m_searching.set(false);
}

void Page::addTag(const QString& tag) {
  if (!m_tags.peek().contains(tag)) m_tags.set(m_tags.peek() + QStringList{tag});
  if (m_tagRow != nullptr) return;
  m_tagRow = new TagRow(m_tags);
  // The bar is not at index 0 once enableSearch() has put the search bar above it. The row is
  // created once and stays at height 0 when its last tag goes.
  m_layout->insertWidget(m_layout->indexOf(m_bar) + 1, m_tagRow);
}

void Page::scrollToTop() {
  for (const auto* area : findChildren<QAbstractScrollArea*>())
    area->verticalScrollBar()->setValue(0);
}

void Page::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  fillInCard(painter, this, rect(),
             m_background.isValid() ? m_background : theme().colorOf(ColorKey::tableBackground));
}

void Page::showEvent(QShowEvent*) {
  // A repeated show without a hide between must not raise the count, or the running poll loop
  // would end.
  if (m_current.peek()) return;
  // Raised before m_current is set, because a loop started by that change remembers the count. In
  // the other order it could remember the old one and stop after its first round.
  ++m_appearances;
  m_current.set(true);
}

void Page::hideEvent(QHideEvent*) { m_current.set(false); }

Future<void> pushAdaptivePage(QWidget* from, Page* page) {
  auto* below = dynamic_cast<Page*>(from);
  if (below == nullptr) below = enclosing<Page>(from);
  return below != nullptr ? below->push(page) : presentPage(page);
}

Future<bool> mayLeavePagesUnder(QWidget* root) {
  QList<QPointer<Page>> pages;
  // Page has no Q_OBJECT macro, so findChildren() cannot look for it by type. `root` itself is not
  // among the results.
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (auto* page = dynamic_cast<Page*>(widget)) pages.append(page);
  }
  for (const QPointer<Page>& page : pages) {
    // Pages may be deleted while an earlier guard is waiting for its answer, hence the guarded
    // pointers.
    if (page.isNull()) continue;
    const Result<bool> allowed = AWAIT_RESULT(page->askToLeave());
    if (!allowed.value_or(false)) co_return false;
  }
  co_return true;
}

Future<void> presentPage(Page* page) {
  // Fixes the root's icon at opening, whereas `place` looks at the width again each time it runs,
  // so a sheet can come to fill the stage and go back.
  const bool asSheet = !Stage::isNarrow();
  auto* sheet = new Card(QColor(Qt::transparent), 0);
  auto* navigator = new Navigator(page, asSheet ? Icon::close : Icon::back);
  (new QVBoxLayout(sheet))->addWidget(navigator);
  sheet->layout()->setContentsMargins({});
  const auto place = [sheet](QSize stage) {
    const bool fills = Stage::isNarrow();
    sheet->setCorners(fills ? 0 : 14);
    // On a wide stage 800 high the sheet gets 672; from 848 upwards it stays at 720.
    return centredIn(stage, fills ? stage : QSize(540, std::min(720, stage.height() - 128)));
  };
  // A click beside an editor must not throw its contents away.
  Layer::open(sheet, {.dismissible = false, .blur = false, .place = place, .onEscape = [navigator] {
                        // Asks the page on top at that moment, so Escape steps back through pushed
                        // pages one at a time.
                        navigator->top()->goBack();
                      }});
  return page->closed();
}

}  // namespace kestrune::app
