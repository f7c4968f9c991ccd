/*
 * Keeps pages as child widgets in a stack and plays each change between them with pictures. push()
 * and remove() follow the same order: take a picture of the old top, change the stack, then let
 * showTop() make the new top live and animate over it. showTop() also moves the scroll watch
 * behind contentContinues() to the new page. The first page is not popped before the destructor
 * runs, so top() has a page to return until then.
 */
#include "app/ui_kit/navigator.h"

#include <QAbstractScrollArea>
#include <QHideEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/ui_kit/gestures.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {
namespace {

constexpr int kSwipeStrip = 20;
constexpr double kSwipeDistance = 72;
constexpr double kSwipeVelocity = 700;

// Plays the change of page with two pictures. The new page is already live beneath.
class Slide final : public QWidget {
 public:
  Slide(QWidget* navigator, QPixmap lower, QPixmap upper, bool entering)
      : QWidget(navigator), m_lower(std::move(lower)), m_upper(std::move(upper)) {
    // The page beneath is already live, so clicks during the slide must reach it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(navigator->rect());
    show();
    m_covered.jumpTo(entering ? 0 : 1);
    m_covered.moveTo(entering ? 1 : 0, 260, Curve::easeOutCubic, [this] { deleteLater(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const double covered = m_covered.value();
    // The lower picture moves a third as far as the upper one. At width 300 and half covered, the
    // lower lies at -50 and the upper at 150.
    painter.drawPixmap(-qRound(width() * covered / 3), 0, m_lower);
    painter.fillRect(rect(), withOpacity(Qt::black, 0.12 * covered));
    painter.drawPixmap(qRound(width() * (1 - covered)), 0, m_upper);
  }

 private:
  QPixmap m_lower;
  QPixmap m_upper;
  Tween m_covered{[this] { update(); }};
};

}  // namespace

Navigator::Navigator(Page* root, Icon rootLeaveIcon) : m_leavable(rootLeaveIcon != Icon::none) {
  adopt(root, rootLeaveIcon);
  showTop({}, true);
  handleDrags(this, {.begin =
                         [this](QPoint start, int direction) {
                           m_swiped = 0;
                           return start.x() < kSwipeStrip && direction > 0 &&
                                  (canPop() || m_leavable);
                         },
                     .move = [this](double delta) { m_swiped += delta; },
                     .end =
                         [this](double velocity) {
                           // A long drag or a quick flick is enough. goBack() rather than remove()
                           // lets the page end its search or ask its guard first.
                           if (m_swiped > kSwipeDistance || velocity > kSwipeVelocity)
                             top()->goBack();
                         }});
}

// A page may use the one below it to the last, so the top goes first.
Navigator::~Navigator() {
  // Ends the scroll bar connections first, so that nothing reports into this object while the
  // pages are torn down.
  m_scrollWatch.reset();
  endEffectsUnder(this);
  for (; !m_pages.empty(); m_pages.pop_back()) {
    top()->m_closed.complete();
    delete top();
  }
}

void Navigator::adopt(Page* page, Icon leaveIcon) {
  page->setParent(this);
  // The close style is read here and nowhere later, so a page must call useCloseButton() before it
  // is pushed or presented.
  page->m_leaveIcon.set(page->m_closeStyle ? Icon::close : leaveIcon);
  m_pages.push_back(page);
}

void Navigator::push(Page* page) {
  const QPixmap before = snapshotOf(top());
  if (QWidget* focus = top()->focusWidget()) focus->clearFocus();
  top()->hide();
  adopt(page, Icon::back);
  showTop(before, true);
}

void Navigator::remove(Page* page) {
  const auto found = std::find(m_pages.begin(), m_pages.end(), page);
  // A page that has already left the stack is ignored.
  if (found == m_pages.end()) return;
  // The first page cannot be popped: either the whole layer closes, or the pages above it go.
  if (found == m_pages.begin()) return m_leavable ? closeDialog(this) : popToRoot();

  const QPixmap before = snapshotOf(top());
  // The position is kept as an index because the loop removes the element that `found` points to.
  // With pages A, B, C, D, removing B gives 1, and D, C and B go in that order.
  for (const auto kept = found - m_pages.begin(); std::ssize(m_pages) > kept; m_pages.pop_back()) {
    top()->m_closed.complete();
    discard(top());
  }
  showTop(before, false);
}

void Navigator::popToRoot() {
  if (canPop()) remove(m_pages[1]);
}

void Navigator::showTop(const QPixmap& before, bool forward) {
  Page* page = top();
  page->setGeometry(rect());
  page->show();

  // Replacing the context object drops the connections to the previous page's scroll bar. A page
  // without a scroll area leaves the value at false.
  m_scrollWatch = std::make_unique<QObject>();
  m_contentContinues.set(false);
  if (auto* area = page->findChild<QAbstractScrollArea*>()) {
    const QScrollBar* bar = area->verticalScrollBar();
    const auto report = [this, bar] { m_contentContinues.set(bar->value() < bar->maximum()); };
    connect(bar, &QScrollBar::valueChanged, m_scrollWatch.get(), report);
    connect(bar, &QScrollBar::rangeChanged, m_scrollWatch.get(), report);
    report();
  }
  if (isVisible()) focusTop();

  if (before.isNull()) return;
  if (!Stage::isNarrow()) return fadeOut(before, this, 140);
  const QPixmap after = snapshotOf(page);
  // The upper picture is the page that moves: the new one going forward, the old one going back.
  new Slide(this, forward ? before : after, forward ? after : before, forward);
}

// Where the page has put the focus, or else on its scroll area, for the keys that scroll.
void Navigator::focusTop() {
  QWidget* target = top()->focusWidget();
  if (target == nullptr) target = top()->findChild<QAbstractScrollArea*>();
  (target != nullptr ? target : top())->setFocus();
}

void Navigator::showEvent(QShowEvent*) {
  if (window()->focusWidget() == nullptr || !window()->focusWidget()->isVisible()) focusTop();
}

// Pages below keep their old size until showTop() fits them again.
void Navigator::resizeEvent(QResizeEvent*) { top()->setGeometry(rect()); }

void Navigator::hideEvent(QHideEvent* event) {
  // A spontaneous hide comes from the window system, such as minimising, and leaves searches open.
  if (event->spontaneous()) return;
  for (Page* page : m_pages) page->endSearch();
}

}  // namespace kestrune::app
