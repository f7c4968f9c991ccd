#include "app/ui_kit/table_cell.h"

#include <QEvent>
#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/page.h"
#include "app/ui_kit/reorder.h"

namespace kestrune::app {
namespace {

constexpr int kInset = 16;
constexpr int kGap = 8;
constexpr int kIconSize = 20;
constexpr int kCheckSize = 17;
constexpr int kChevronSize = 12;
constexpr double kSubtitleSize = 13;

class Dot final : public QWidget {
 public:
  Dot(Flag on, Ink color) {
    effect(this, [this, on, color] {
      m_color = on.get() ? color.get() : Qt::transparent;
      update();
    });
  }
  QSize sizeHint() const override { return {10, 10}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(rect()).center(), 4.5, 4.5);
  }

 private:
  QColor m_color;
};

class SelectionCircle final : public Pressable {
 public:
  SelectionCircle(const QString& key, Flag editing, Flag selected, Callback onSelect)
      : Pressable(key, std::move(onSelect)) {
    editing.feed(this, [this](bool on) {
      setEnabled(on);
      m_presence.moveTo(on ? 1 : 0, isVisible() ? 250 : 0, Curve::easeInOut);
    });
    selected.feed(this, [this](bool on) {
      m_selected = on;
      update();
    });
  }
  QSize sizeHint() const override {
    return {qRound(kWidth * m_presence.value()), TableCell::kHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_presence.value());
    const QRectF circle(width() - kWidth + 1, height() / 2.0 - 10, 20, 20);
    painter.setPen(QPen(m_selected ? kAccentBlue : kPlaceholderGrey, 1.4));
    painter.setBrush(m_selected ? QBrush(kAccentBlue) : Qt::NoBrush);
    painter.drawEllipse(circle);
    if (m_selected) paintIcon(painter, Icon::check, circle, 12, kWhite);
    paintFocusRing(painter, circle.adjusted(-2, -2, 2, 2), 11);
  }

 private:
  static constexpr int kWidth = 32;
  bool m_selected = false;
  Tween m_presence{[this] { updateGeometry(); }};
};

}  // namespace

template <typename T>
TableCell& TableCell::follow(const Live<T>& source, T& member) {
  source.feed(this, [this, &member](const T& value) {
    member = value;
    setAccessibleName(m_title);
    setAccessibleDescription(m_subtitle.isEmpty() || m_detail.isEmpty()
                                 ? m_subtitle + m_detail
                                 : m_subtitle + '\n' + m_detail);
    if (isVisible()) arrange();
  });
  return *this;
}

TableCell::TableCell(const QString& key, Text title) : Pressable(key), m_key(key) {
  setFixedHeight(kHeight);
  follow(title, m_title);
}

TableCell& TableCell::icon(Live<Icon> icon, Ink color) {
  return follow(icon, m_icon).follow(color, m_iconColor);
}

TableCell& TableCell::subtitle(Text text) { return follow(text, m_subtitle); }
TableCell& TableCell::detail(Text text) { return follow(text, m_detail); }
TableCell& TableCell::checked(Flag checked) { return follow(checked, m_checked); }
TableCell& TableCell::chevron(Flag shown) { return follow(shown, m_chevron); }
TableCell& TableCell::titleColor(Ink color) { return follow(color, m_titleColor); }
TableCell& TableCell::detailColor(Ink color) { return follow(color, m_detailColor); }
TableCell& TableCell::titleSize(double size) { return follow<double>(size, m_titleSize); }
TableCell& TableCell::detailSize(double size) { return follow<double>(size, m_detailSize); }
TableCell& TableCell::titleWeight(QFont::Weight weight) {
  return follow<QFont::Weight>(weight, m_titleWeight);
}
TableCell& TableCell::titleWidth(int width) { return follow<int>(width, m_titleWidth); }
TableCell& TableCell::centered() { return follow<bool>(true, m_centered); }
TableCell& TableCell::destructive() { return centered().titleColor(kDestructiveRed); }

TableCell& TableCell::visibleWhen(Flag visible) {
  showWhen(this, visible);
  return *this;
}

TableCell& TableCell::enabledWhen(Flag enabled) {
  enabled.feed(this, [this](bool on) { setEnabled(on); });
  return *this;
}

TableCell& TableCell::rowHeight(int height) {
  setFixedHeight(height);
  return *this;
}

TableCell& TableCell::onTap(Callback callback) {
  if (!callback) return *this;
  setOnTap([this, callback = std::move(callback)] {
    if (!m_usageAction.isEmpty()) reportUsageEvent(m_usageCategory, m_usageAction);
    callback();
  });
  return *this;
}

TableCell& TableCell::opens(std::function<Page*()> make) {
  return chevron().onTap([this, make = std::move(make)] { pushAdaptivePage(this, make()); });
}

TableCell& TableCell::reports(const QString& category, const QString& action) {
  m_usageCategory = category;
  m_usageAction = action;
  return *this;
}

TableCell& TableCell::toggle(Flag value, std::function<void(bool)> onChanged) {
  setObjectName({});
  auto* control =
      new AppSwitch(m_key, std::move(value), [this, onChanged = std::move(onChanged)](bool on) {
        if (!m_usageAction.isEmpty())
          reportUsageEvent(m_usageCategory, (on ? "开启" : "关闭") + m_usageAction);
        onChanged(on);
      });
  control->setAccessibleName(m_title);
  return trailing(control);
}

TableCell& TableCell::toggle(Binding<bool> value) {
  return toggle(value, [value](bool on) { value.set(on); });
}

TableCell& TableCell::field(Binding<QString> value, FieldOptions options) {
  setObjectName({});
  const bool secret = options.secret;
  m_input = new AppTextField(m_key, std::move(value), std::move(options));
  m_input->setParent(this);
  m_input->setAccessibleName(m_title);
  if (!secret) return *this;
  m_revealed.listen(this, [this](bool on) {
    m_input->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  return trailing(revealToggleButton(m_key + "_reveal", m_revealed));
}

TableCell& TableCell::info(const QString& key, Callback onPress, Flag visible) {
  auto* button = new PlainButton(key, Icon::info, std::move(onPress));
  accessory(&button->iconSize(21).padding(2, 10));
  button->setAccessibleName(AppStrings::details(m_title));
  showWhen(button, visible);
  return *this;
}

TableCell& TableCell::dot(Flag on, Ink color) {
  return leading(new Dot(std::move(on), std::move(color)), kGap);
}

TableCell& TableCell::selectable(Flag editing, Flag selected, Callback onSelect) {
  auto* circle = new SelectionCircle(m_key + "_select", std::move(editing), std::move(selected),
                                     std::move(onSelect));
  circle->setParent(this);
  m_leading.insert(m_leading.begin(), {circle, 0});
  return *this;
}

TableCell& TableCell::reorderable(int index, Flag editing) {
  auto* handle = new ReorderHandle(m_key + "_handle", index);
  accessory(handle);
  showWhen(handle, editing);
  return *this;
}

TableCell& TableCell::leading(QWidget* view, int gap) {
  view->setParent(this);
  m_leading.push_back({view, gap});
  return *this;
}

TableCell& TableCell::trailing(QWidget* view) {
  view->setParent(this);
  m_trailing.insert(m_trailing.begin(), view);
  return *this;
}

TableCell& TableCell::accessory(QWidget* view) {
  view->setParent(this);
  m_accessories.insert(m_accessories.begin(), view);
  return *this;
}

void TableCell::arrange() {
  const auto place = [this](QWidget* view, int x, QSize size) {
    size = size.boundedTo(this->size());
    view->setGeometry(QRect(QPoint(x, (height() - size.height()) / 2), size));
  };
  const auto sizeOf = [](const QWidget* view) {
    return view->sizeHint().expandedTo(view->minimumSize()).boundedTo(view->maximumSize());
  };

  int left = kInset;
  for (const auto& [view, gap] : m_leading) {
    if (!view->isVisibleTo(this)) continue;
    place(view, left, sizeOf(view));
    left += view->width() + gap;
  }
  m_iconBox = QRect(left, 0, kIconSize + 4, height());
  if (m_icon != Icon::none) left += m_iconBox.width() + 12;

  int right = width() - kInset;
  const auto take = [&](int width) {
    right -= width + kGap;
    return QRect(right + kGap, 0, width, height());
  };
  const auto takeViews = [&](const std::vector<QWidget*>& views) {
    for (QWidget* view : views) {
      if (view->isVisibleTo(this)) place(view, take(sizeOf(view).width()).left(), sizeOf(view));
    }
  };
  if (m_chevron) m_chevronBox = take(kChevronSize - 4);
  takeViews(m_accessories);
  if (m_checked) m_checkBox = take(kCheckSize);
  takeViews(m_trailing);

  if (m_input != nullptr) {
    const int title = std::min(fieldTitleWidth(), (right - left) * 2 / 3);
    m_input->setGeometry(left + title, 0, right - left - title, height());
    right = left + title;
  }
  m_textBox = QRect(left, 0, right - left, height());
  showCutTexts();
  update();
}

int TableCell::naturalTitleWidth() const {
  return m_title.isEmpty() ? 0 : lineWidth(m_title, appFont(m_titleSize)) + 12;
}

// Fields given a title column line their inputs up in it, together with the others of their card,
// however long one of their titles runs in some language.
int TableCell::fieldTitleWidth() const {
  int width = std::max(m_titleWidth, naturalTitleWidth());
  if (m_titleWidth <= 0 || m_title.isEmpty() || parentWidget() == nullptr) return width;
  // A row has no meta-object of its own, so Qt would hand over every sibling widget as a row.
  for (const QWidget* sibling :
       parentWidget()->findChildren<const QWidget*>(Qt::FindDirectChildrenOnly)) {
    const auto* other = dynamic_cast<const TableCell*>(sibling);
    if (other != nullptr && other->m_input != nullptr && other->m_titleWidth > 0)
      width = std::max(width, other->naturalTitleWidth());
  }
  return width;
}

bool TableCell::event(QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Resize || type == QEvent::Show || type == QEvent::LayoutRequest ||
      type == QEvent::FontChange) {
    arrange();
  }
  if (type == QEvent::MouseButtonRelease && m_input != nullptr) m_input->setFocus();
  return Pressable::event(event);
}

TableCell::TextBoxes TableCell::textBoxes() const {
  TextBoxes boxes;
  QRect box = m_textBox;
  if (!m_detail.isEmpty()) {
    // When the two do not fit, the title keeps up to three fifths of the room.
    const int wanted = m_subtitle.isEmpty() ? lineWidth(m_title, titleFont()) : box.width();
    const int room = box.width() - kGap - std::min(wanted, box.width() * 3 / 5);
    const int detailWidth = std::min(lineWidth(m_detail, detailFont()), room);
    boxes.detail = box.adjusted(box.width() - detailWidth, 0, 0, 0);
    box.setWidth(box.width() - detailWidth - kGap);
  }
  if (!m_subtitle.isEmpty()) {
    const int titleHeight = titleFont().pixelSize() + 4;
    const int subtitleHeight = appFont(kSubtitleSize).pixelSize() + 4;
    box.setRect(box.left(), (height() - titleHeight - subtitleHeight) / 2, box.width(),
                titleHeight);
    boxes.subtitle = QRect(box.left(), box.bottom() + 1, box.width(), subtitleHeight);
  }
  boxes.title = box;
  return boxes;
}

void TableCell::showCutTexts() {
  const TextBoxes boxes = textBoxes();
  QStringList cut;
  const auto check = [&cut](const QString& text, const QFont& font, const QRect& box) {
    if (!text.isEmpty() && lineWidth(text, font) > box.width()) cut << text;
  };
  check(m_title, titleFont(), boxes.title);
  check(m_subtitle, appFont(kSubtitleSize), boxes.subtitle);
  check(m_detail, detailFont(), boxes.detail);
  setToolTip(cut.join('\n'));
}

void TableCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRowHighlight(painter);
  if (!isEnabled()) painter.setOpacity(0.4);
  const QColor secondary = theme().colorOf(ColorKey::detailLabelText);
  paintIcon(painter, m_icon, m_iconBox, kIconSize, m_iconColor);
  if (m_checked) paintIcon(painter, Icon::check, m_checkBox, kCheckSize, kAccentBlue);
  if (m_chevron)
    paintIcon(painter, Icon::chevron, m_chevronBox, kChevronSize, withOpacity(secondary, 0.7));

  const TextBoxes boxes = textBoxes();
  if (!m_detail.isEmpty()) {
    paintLine(painter, boxes.detail, m_detail, detailFont(),
              m_detailColor.isValid() ? m_detailColor : secondary, Qt::AlignRight);
  }
  if (!m_subtitle.isEmpty())
    paintLine(painter, boxes.subtitle, m_subtitle, appFont(kSubtitleSize), secondary);
  paintLine(painter, boxes.title, m_title, titleFont(),
            m_titleColor.isValid() ? m_titleColor : theme().colorOf(ColorKey::textLabelText),
            m_centered ? Qt::AlignHCenter : Qt::AlignLeft);
}

}  // namespace kestrune::app
