#include "app/window/root_view.h"

#include <QPainter>

#include "app/models/usage_events.h"
#include "app/shell/app.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/navigator.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {
namespace {

class TabButton final : public Pressable {
 public:
  TabButton(const Tab& tab, Flag selected, Callback onTap)
      : Pressable("tab_" + enumName(tab.label), std::move(onTap)), m_icon(tab.icon) {
    setAccessibleName(tab.title());
    setMaximumWidth(160);
    selected.feed(this, [this](bool on) {
      m_selected = on;
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocusRing(painter, rect(), 9);
    painter.setOpacity(1 - 0.4 * pressedAmount());
    QColor color =
        theme().colorOf(m_selected ? ColorKey::tabBarSelected : ColorKey::tabBarUnselected);
    if (!m_selected && isHovered())
      color = mixColors(color, theme().colorOf(ColorKey::tabBarSelected), 0.6);
    paintIcon(painter, m_icon, QRect(0, 7, width(), 24), 24, color);
    paintLine(painter, QRect(2, 33, width() - 4, 15), accessibleName(), appFont(12, QFont::Medium),
              color, Qt::AlignHCenter);
  }

 private:
  Icon m_icon;
  bool m_selected = false;
};

// Has a hairline on top while content is hidden behind it.
class TabBar final : public QWidget {
 public:
  explicit TabBar(Flag coversContent) {
    setFixedHeight(52);
    coversContent.feed(this, [this](bool on) {
      m_coversContent = on;
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), theme().colorOf(ColorKey::tabBar));
    if (m_coversContent)
      paintHairline(painter, 0, width(), 1 / devicePixelRatioF(),
                    theme().colorOf(ColorKey::tabBarBorder));
  }

 private:
  bool m_coversContent = false;
};

}  // namespace

RootView::RootView(App& app) : m_app(app), m_column(new Column(this)) {
  auto* bar = new TabBar(
      [this] { return m_shown.get() != nullptr && m_shown.get()->contentContinues().get(); });
  auto* buttons = new QHBoxLayout(bar);
  buttons->setContentsMargins({});
  buttons->setSpacing(0);
  buttons->addStretch();
  for (const Tab& tab : appTabs()) {
    buttons->addWidget(
        new TabButton(
            tab, [&app, &tab] { return app.state.currentPageLabel.get() == tab.label; },
            [this, &tab] { onTabSelected(tab); }),
        1);
  }
  buttons->addStretch();
  m_column->addWidget(bar);
  app.state.currentPageLabel.watch(this, [this](PageLabel label) { showTab(label); });
}

void RootView::showTab(PageLabel label) {
  const Tab* found = &appTabs().front();
  for (const Tab& tab : appTabs()) {
    if (tab.label == label) found = &tab;
  }
  Navigator*& navigator = m_navigators[found->label];
  if (navigator == nullptr) {
    navigator = new Navigator(found->makeFirstPage(m_app));
    navigator->setObjectName(enumName(found->label) + "_navigator");
    m_column->insertWidget(0, navigator, 1);
  }
  if (Navigator* before = m_shown.peek()) {
    // Otherwise the focus would pass to some control of the next tab.
    if (QWidget* focus = before->focusWidget()) focus->clearFocus();
    before->hide();
  }
  navigator->show();
  m_shown.set(navigator);
}

void RootView::showMainPage(PageLabel label) {
  m_app.state.currentPageLabel.set(label);
  showTab(label);
  m_shown.peek()->popToRoot();
  m_shown.peek()->top()->scrollToTop();
}

void RootView::onTabSelected(const Tab& tab) {
  const bool again = m_app.state.currentPageLabel.peek() == tab.label;
  reportUsageEvent("导航", QString(again ? "回到" : "") + tab.usageName);
  if (!again) return m_app.state.currentPageLabel.set(tab.label);
  // Going back to the first page closes the others, with what they hold unsaved.
  mayLeavePagesUnder(m_shown.peek()).then(this, [this, label = tab.label](bool allowed) {
    if (allowed) showMainPage(label);
  });
}

}  // namespace kestrune::app
