/*
 * Lays out the window's content and a stack of layers over it, and sends Escape, the back button,
 * Tab and Enter to whichever should have them. Layer::open() pushes a layer on the stack and
 * dismiss() takes it off. Both first take a picture of the stage and fade it out over the new
 * state, which makes the change look like a cross-fade. A file-wide pointer to the current stage
 * lets a layer open without being handed one.
 */
#include "app/ui_kit/stage.h"

#include <QApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPainter>
#include <QShortcut>

#include "app/ui_kit/card.h"
#include "app/ui_kit/gestures.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/input_accessory_bar.h"
#include "app/ui_kit/navigator.h"
#include "app/ui_kit/pressable.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {
namespace {

constexpr int kWidestNarrowWindow = 600;

constinit Stage* currentStage = nullptr;

// Starts fading as soon as it is made and deletes itself at the end, so its creator keeps no
// pointer. Mouse events pass through it, so what lies below can be clicked during the fade.
class FadingPicture final : public QWidget {
 public:
  FadingPicture(QPixmap picture, QWidget* parent, int milliseconds)
      : QWidget(parent), m_picture(std::move(picture)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parent->rect());
    show();
    m_opacity.moveTo(0, milliseconds, Curve::easeOut, [this] { deleteLater(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(m_opacity.value());
    painter.drawPixmap(0, 0, m_picture);
  }

 private:
  QPixmap m_picture;
  Tween m_opacity{[this] { update(); }, 1};
};

// Shrinking a picture and stretching it again blurs it at almost no cost.
QPixmap blurred(QWidget* widget) {
  const auto scaled = [](const QPixmap& picture, QSize size) {
    return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  };
  // A stage of 900 x 630 shrinks to 100 x 70 and grows to 300 x 210. Layer::paintEvent() stretches
  // the result over the rest.
  return scaled(scaled(widget->grab(), widget->size() / 9), widget->size() / 3);
}

}  // namespace

Stage::Stage() : m_accessoryBar(new InputAccessoryBar(this)) {
  currentStage = this;
  setTheme(theme());
  connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, this, &Stage::goBack);
  connect(QGuiApplication::inputMethod(), &QInputMethod::keyboardRectangleChanged, this,
          &Stage::arrange);
  connect(qApp, &QApplication::focusChanged, m_accessoryBar, [this] {
    // Focus can still move while a stage is being destroyed. By then the destructor has cleared
    // the pointer, so this does not lay out layers that are half gone.
    if (currentStage == this) arrange();
  });
}

Stage::~Stage() {
  // Must come before the deletions below, since deleting a focused widget can trigger the focus
  // handler from the constructor. A newer stage keeps its place as the current one.
  if (currentStage == this) currentStage = nullptr;
  endEffectsUnder(this);
  // What is on top may use what lies below it to the last.
  for (; !m_layers.empty(); m_layers.pop_back()) delete m_layers.back();
  delete m_content;
}

Stage* Stage::current() { return currentStage; }

// Having no stage counts as narrow. A width of 600 is still narrow, 601 is not.
bool Stage::isNarrow() {
  return currentStage == nullptr || currentStage->width() <= kWidestNarrowWindow;
}

void Stage::setContent(QWidget* content) {
  if (m_content != nullptr) discard(m_content);
  m_content = content;
  content->setParent(this);
  // A new child lies on top of its siblings, so without this the content would cover the open
  // layers.
  content->lower();
  arrange();
  content->show();
}

// A busy HUD swallows the request. An open layer does too, even if it is not dismissible and has
// no onEscape, so the page below never moves while something covers it.
bool Stage::goBack() {
  if (isHudBusy()) return true;
  if (!m_layers.empty()) {
    Layer* top = m_layers.back();
    if (top->m_options.onEscape) {
      top->m_options.onEscape();
    } else if (top->m_options.dismissible) {
      top->dismiss();
    }
    return true;
  }
  for (QWidget* widget : findChildren<QWidget*>()) {
    const auto* navigator = dynamic_cast<Navigator*>(widget);
    if (navigator == nullptr || !navigator->isVisible()) continue;
    // Read before goBack(), which may change the answer. The top page is asked to go back even
    // when it is the first one.
    const bool canPop = navigator->canPop();
    navigator->top()->goBack();
    return canPop;
  }
  return false;
}

// Closes from the top down. The loop moves on because dismiss() takes the layer out of m_layers.
void Stage::closeLayers() {
  while (!m_layers.empty()) m_layers.back()->dismiss();
}

void Stage::arrange() {
  // An on-screen keyboard takes the bottom of the window, with the accessory bar on top of it.
  const QRect keyboard = QGuiApplication::inputMethod()->keyboardRectangle().toAlignedRect();
  QRect free = rect();
  const bool typing = keyboard.intersects(free) && isTextInput(focusWidget());
  // In a window 800 high, with the keyboard's top at 500 and a bar of 44, the content gets 456 and
  // the bar fills 456 to 500. Without typing the bar lies hidden below the window's edge.
  if (typing) free.setHeight(std::max(0, keyboard.top() - m_accessoryBar->height()));
  m_accessoryBar->setGeometry(0, free.height(), width(), m_accessoryBar->height());
  m_accessoryBar->setVisible(typing);

  if (m_content != nullptr) m_content->setGeometry(free);
  for (Layer* layer : m_layers) layer->setGeometry(free);
}

void Stage::resizeEvent(QResizeEvent*) { arrange(); }

void Stage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), theme().colorOf(ColorKey::tableBackground));
}

void Stage::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton) goBack();
}

// Keeps the Tab key inside the top layer.
bool Stage::focusNextPrevChild(bool next) {
  if (m_layers.empty()) return QWidget::focusNextPrevChild(next);
  Layer* top = m_layers.back();
  // The focus chain is a ring through the whole window, so the walk ends where it began if no
  // widget in the layer can take the focus, which then stays put. Returning true even so keeps Qt
  // from moving it out of the layer.
  QWidget* start = focusWidget() != nullptr ? focusWidget() : top;
  const auto step = [next](QWidget* widget) {
    return next ? widget->nextInFocusChain() : widget->previousInFocusChain();
  };
  for (QWidget* widget = step(start); widget != start; widget = step(widget)) {
    if (!top->isAncestorOf(widget) || !widget->isVisible() || !widget->isEnabled() ||
        !(widget->focusPolicy() & Qt::TabFocus))
      continue;
    // Qt sets this when Tab moves the focus, and styles use it to decide on focus frames. This
    // walk bypasses Qt's, so it has to do the same.
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    break;
  }
  return true;
}

Layer::Layer(QWidget* content, LayerOptions options)
    : m_content(content), m_options(std::move(options)) {
  setAccessibleName("Dismiss");
  content->setParent(this);
  // The size hint is read at each layout and not once here, so content that grows is centred
  // again.
  if (!m_options.place)
    m_options.place = [content](QSize stage) { return centredIn(stage, content->sizeHint()); };
}

Layer* Layer::open(QWidget* content, LayerOptions options) {
  // The child that the content chose for the focus before it was shown. If there is none the layer
  // takes the focus, so that Enter reaches its keyPressEvent().
  QWidget* wantsFocus = content->focusWidget();
  auto* layer = new Layer(content, std::move(options));
  Stage* stage = Stage::current();
  if (stage == nullptr) {
    // Completes closed(), so that a caller waiting for the dialog's end is not left waiting.
    layer->dismiss();
    return layer;
  }
  // The picture, the blur and the old focus must be taken before the layer joins the stage, or
  // they would include the layer itself.
  const QPixmap before = snapshotOf(stage);
  if (layer->m_options.blur) layer->m_blurred = blurred(stage);
  layer->m_focusBefore = stage->focusWidget();
  layer->setParent(stage);
  stage->m_layers.push_back(layer);
  stage->arrange();
  layer->show();
  (wantsFocus != nullptr ? wantsFocus : layer)->setFocus();
  fadeOut(before, stage, 150);
  return layer;
}

void Layer::dismiss() {
  // Closing twice is harmless: the promise also serves as the flag that the layer has been closed.
  if (m_closed.isDone()) return;
  m_closed.complete();
  auto* stage = static_cast<Stage*>(parentWidget());
  // Taken while the layer is still in place, so that the fade shows it disappearing. Without a
  // stage the picture is null.
  const QPixmap before = snapshotOf(stage);
  discard(this);
  if (stage == nullptr) return;
  std::erase(stage->m_layers, this);
  // The pointer is null if that widget was deleted meanwhile, and a hidden widget is passed over.
  if (m_focusBefore && m_focusBefore->isVisible()) m_focusBefore->setFocus();
  fadeOut(before, stage, 90);
}

bool Layer::event(QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
    // A LayoutRequest comes when the content's size hint may have changed, so the content is
    // placed again without a change of the stage's size.
    m_content->setGeometry(m_options.place(size()));
    update();
  }
  // Nothing below may scroll.
  return event->type() == QEvent::Wheel || QWidget::event(event);
}

void Layer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!m_blurred.isNull()) painter.drawPixmap(rect(), m_blurred);
  // The default barrier covers about 38% of what is below. The second coat on a dark theme brings
  // that to about 62%.
  painter.fillRect(rect(), m_options.barrier);
  if (!theme().isDark()) return;
  // A dark page needs more dimming, and a dark card an edge, for the two to be told apart.
  painter.fillRect(rect(), m_options.barrier);
  if (const auto* card = dynamic_cast<const Card*>(m_content)) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(card->outline().translated(card->pos()), QPen(QColor(0x3A3A3C), 2));
  }
}

void Layer::mousePressEvent(QMouseEvent* event) {
  // An ignored press goes on to the stage, which handles the back button. A left press stops here,
  // so it can't reach what the layer covers.
  if (event->button() != Qt::LeftButton) return event->ignore();
  if (m_options.dismissible && !m_content->geometry().contains(event->position().toPoint()))
    dismiss();
}

void Layer::keyPressEvent(QKeyEvent* event) {
  const bool isEnter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Repeats are left out so that an Enter held down since before the layer opened does not confirm
  // it.
  if (isEnter && !event->isAutoRepeat() && m_options.onEnter) m_options.onEnter();
}

void closeDialog(QWidget* widget) {
  if (auto* layer = enclosing<Layer>(widget)) layer->dismiss();
}

QRect centredIn(QSize stage, QSize size) {
  // The size is cut first, so the position can't be negative: 400 x 900 on a stage of 600 x 800
  // becomes 400 x 800 at (100, 0).
  size = size.boundedTo(stage);
  return {QPoint((stage.width() - size.width()) / 2, (stage.height() - size.height()) / 2), size};
}

int heightAtWidth(const QWidget* widget, int width) {
  return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
}

QPixmap snapshotOf(QWidget* widget) {
  if (widget == nullptr || !animationsEnabled() || !widget->isVisible()) return {};
  const double ratio = widget->devicePixelRatioF();
  // Sized in physical pixels, so the picture stays sharp on a dense screen: 300 x 200 at a ratio
  // of 2 gives 600 x 400.
  QPixmap picture(widget->size() * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);  // the corners of a sheet
  widget->render(&picture, {}, {}, QWidget::DrawChildren);
  return picture;
}

void fadeOut(const QPixmap& picture, QWidget* parent, int milliseconds) {
  // snapshotOf() gives a null picture when there is nothing to animate, so callers pass its result
  // on without a check.
  if (!picture.isNull()) new FadingPicture(picture, parent, milliseconds);
}

}  // namespace kestrune::app
