/*
 * Shows one message box at a time over the whole stage, with an icon for results or a spinner for
 * progress. Each new toast first removes the current one, which is held in a shared guarded
 * pointer. A result toast fades in, lingers, fades out and discards itself, while a progress toast
 * stays until it is replaced or removed. The toast covers its stage completely, so it catches the
 * clicks meant for what lies beneath.
 */
#include "app/ui_kit/hud.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QTimer>

#include "app/state/qt_text.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/indicators.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/pressable.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {
namespace {

constexpr int kFadeMs = 180;
constexpr int kLingerMs = 1400;
constexpr int kLongestMessage = 400;

class HudToast final : public QWidget {
 public:
  // Without an icon it shows progress.
  HudToast(Stage* stage, const QString& message, Icon icon)
      : QWidget(stage),
        isProgress(icon == Icon::none),
        m_box(new Card(ColorKey::hudBackground, 14, this)) {
    setObjectName("hud");
    setAccessibleName(message);
    auto* layout = new QVBoxLayout(m_box);
    layout->setContentsMargins(16, 18, 16, 18);
    layout->setSpacing(12);
    QWidget* glyph = isProgress ? static_cast<QWidget*>(new Spinner(30, ColorKey::textLabelText))
                                : new AppIcon(icon, 30, ColorKey::textLabelText);
    layout->addWidget(glyph, 0, Qt::AlignHCenter);
    layout->addWidget(new Label(shortened(message, kLongestMessage),
                                {.size = 15, .alignment = Qt::AlignHCenter, .wrap = true}));

    setGraphicsEffect(m_fade);
    // A child is not resized along with its parent, so the toast watches the stage and lays itself
    // out again.
    stage->installEventFilter(this);
    arrange();
    show();
    m_presence.jumpTo(0);
    m_presence.moveTo(1, kFadeMs, Curve::linear, [this] {
      // The linger is counted from the end of the fade in. With the toast as its context, the
      // timer does not fire once the toast is gone.
      if (!isProgress) QTimer::singleShot(kLingerMs, this, [this] { dismiss(); });
    });
  }

  const bool isProgress;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) arrange();
    return false;
  }

  void mousePressEvent(QMouseEvent*) override {
    // A progress toast swallows the click without reacting.
    if (!isProgress) dismiss();
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x40));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 3));
    // Six faint rounded boxes, growing by 3 and shifted 6 down, add up to a soft shadow that is
    // darkest next to the card. 14 is the card's own corner radius.
    for (int spread = 0; spread < 18; spread += 3) {
      painter.drawRoundedRect(m_box->geometry().adjusted(-spread, 6 - spread, spread, 6 + spread),
                              14 + spread, 14 + spread);
    }
  }

 private:
  void arrange() {
    setGeometry(parentWidget()->rect());
    const int boxWidth = std::clamp(m_box->sizeHint().width(), 160, 230);
    // The width must be settled first, as the wrapped text decides the height. The box then sits a
    // little above the middle: 264 from the top instead of 300 for a box of 100 in a stage of 700.
    const int boxHeight = heightAtWidth(m_box, boxWidth);
    m_box->setGeometry((width() - boxWidth) / 2, qRound((height() - boxHeight) * 0.44), boxWidth,
                       boxHeight);
  }

  void dismiss() {
    // A click and the timer can both get here. The second call must not start the fade again.
    if (std::exchange(m_dismissing, true)) return;
    m_presence.moveTo(0, kFadeMs, Curve::linear, [this] { discard(this); });
  }

  Card* m_box;
  QGraphicsOpacityEffect* m_fade = new QGraphicsOpacityEffect(this);
  bool m_dismissing = false;
  Tween m_presence{[this] {
    m_fade->setOpacity(m_presence.value());
    // At full opacity the effect is switched off, so the toast is painted directly rather than
    // through a buffer.
    m_fade->setEnabled(m_presence.value() < 1);
  }};
};

// The pointer clears itself when the toast is destroyed, whether after its fade or together with
// the stage.
QPointer<HudToast>& currentToast() {
  static QPointer<HudToast> toast;
  return toast;
}

void showHud(const QString& message, Icon icon) {
  removeCurrentHud();
  if (Stage* stage = Stage::current()) currentToast() = new HudToast(stage, message, icon);
}

}  // namespace

void showResultHud(const QString& message, bool success) {
  showHud(message, success ? Icon::success : Icon::failure);
}

void showResultHud(const Error& error) { showResultHud(toQString(error)); }

void showSuccessHudDelayed(const QString& message) {
  if (Stage* stage = Stage::current())
    QTimer::singleShot(380, stage, [message] { showSuccessHud(message); });
}

void showProgressHud(const QString& message) { showHud(message, Icon::none); }

bool isHudBusy() { return currentToast() && currentToast()->isProgress; }

void removeCurrentHud() {
  // Removes at once, without a fade. The pointer is cleared first, so isHudBusy() is already false
  // while the toast is discarded.
  if (HudToast* toast = std::exchange(currentToast(), nullptr)) discard(toast);
}

}  // namespace kestrune::app
