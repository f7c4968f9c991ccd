/*
 * Edits one colour through several views of it and returns the last state once the picker is done.
 * The page holds the colour in an observable: the grid, spectrum, sliders, fields and presets
 * write to it, and the canvases repaint whenever it changes. Picks of a hue or shade pass through
 * takeRgb(), which keeps the opacity, while the channel rows replace a single channel. pickColor()
 * wraps the page in a future, and colorSettingRow() ties that future, a text field and a swatch to
 * one stored text.
 */
#include "app/ui_kit/color_picker.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/gestures.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {
namespace {

// The table, its picture and the hit test all use these two counts, so a change here must come
// with a change of the table.
constexpr int kRows = 10;
constexpr int kColumns = 12;
// clang-format off
constexpr QRgb kPalette[kRows][kColumns] = {
    {0xFFFFFF, 0xEAECEB, 0xD5D7D6, 0xC1C3C2, 0xADADAD, 0x999999,
     0x858585, 0x707070, 0x5C5C5C, 0x474747, 0x333333, 0x000000},
    {0x00374B, 0x001D57, 0x12053B, 0x2E053D, 0x3C071B, 0x5C0702,
     0x591C00, 0x583300, 0x563E00, 0x656100, 0x505505, 0x263D0F},
    {0x014D65, 0x012F7C, 0x1A0A52, 0x450C59, 0x541029, 0x821100,
     0x7B2901, 0x7A4A00, 0x785801, 0x8D8602, 0x6F770A, 0x38571B},
    {0x016D8F, 0x0141AA, 0x2D0977, 0x60187C, 0x791A3C, 0xB51A00,
     0xAD3E00, 0xA96900, 0xA57B01, 0xC4BC01, 0x9BA50E, 0x4E7927},
    {0x018CB5, 0x0156D7, 0x381A94, 0x7A229D, 0x992450, 0xE02400,
     0xDA5200, 0xD38302, 0xCF9D00, 0xF5EB00, 0xC4D017, 0x669D35},
    {0x00A1D9, 0x0161FE, 0x4D22B2, 0x982BBC, 0xB82D5C, 0xFD4114,
     0xFE6A00, 0xFDAB00, 0xFCC700, 0xFFFB40, 0xD8EB37, 0x76BA3F},
    {0x02C7FC, 0x3B87FE, 0x5E30EC, 0xBE38F3, 0xE53B7A, 0xFF6251,
     0xFE8649, 0xFFB43F, 0xFCCC3E, 0xFEF76B, 0xE3EF65, 0x97D35F},
    {0x53D6FC, 0x74A7FF, 0x854FFD, 0xD257FF, 0xEF729E, 0xFE8C82,
     0xFEA57D, 0xFEC777, 0xFDD977, 0xFEF993, 0xEAF28F, 0xB1DC8A},
    {0x92E2FD, 0xA7C6FF, 0xB18CFE, 0xE192FF, 0xF4A4C1, 0xFEB5AF,
     0xFFC4AC, 0xFDD9A7, 0xFDE3A8, 0xFEFBB8, 0xF1F7B7, 0xCCE6B6},
    {0xCBF1FE, 0xD3E2FF, 0xD9C8FE, 0xEFCAFE, 0xF8D2DF, 0xFEDBD7,
     0xFDE1D6, 0xFDEBD3, 0xFDF2D4, 0xFDFCDD, 0xF6F9DA, 0xDEEED4},
};
// clang-format on

// The picker's own colours are fixed, so that the theme being edited cannot make it unreadable.
constexpr QColor kBackground(0xF2, 0xF2, 0xF7);
constexpr QColor kControlGrey(0xE5, 0xE5, 0xEA);
constexpr QColor kInk(0x1C, 0x1C, 0x1E);

// Each value is the channel's shift within a QRgb, which is laid out as 0xAARRGGBB. channelOf()
// and withChannel() rely on that.
enum class Channel { alpha = 24, red = 16, green = 8, blue = 0 };

// For 0x80FF0000 the alpha is 0x80, or 128: the shift brings the channel down to the lowest byte
// and the mask drops those above it.
int channelOf(const QColor& color, Channel channel) {
  return static_cast<int>(color.rgba() >> static_cast<int>(channel)) & 0xFF;
}

// Callers may pass a value out of range, such as a drag past the end of a slider or a typed 999.
// Unclamped, its extra bits would spill into the neighbouring channels.
QColor withChannel(const QColor& color, Channel channel, int value) {
  const int shift = static_cast<int>(channel);
  return QColor::fromRgba((color.rgba() & ~(0xFFu << shift)) |
                          static_cast<QRgb>(std::clamp(value, 0, 255)) << shift);
}

// One list for the whole process, made on first use. A preset added in one picker is there in the
// next, but nothing here stores it beyond the run.
Observable<QList<QColor>>& presetColors() {
  static Observable<QList<QColor>> presets(
      {QColor(Qt::black), QColor(0x007AFF), QColor(0x34C759), QColor(0xFFCC00), QColor(0xFF3B30)});
  return presets;
}

// A brush made from an image repeats it, so one tile with two grey squares of 8 pixels covers a
// surface of any size.
QBrush checkerboard() {
  QImage tile(16, 16, QImage::Format_RGB32);
  tile.fill(Qt::white);
  QPainter painter(&tile);
  painter.fillRect(8, 0, 8, 8, kPlaceholderGrey);
  painter.fillRect(0, 8, 8, 8, kPlaceholderGrey);
  return tile;
}

// The alpha is taken out of the colour and becomes its share in the mix, so that it counts only
// once.
QColor over(const QColor& color, const QColor& backdrop) {
  return mixColors(backdrop, QColor(color.rgb()), color.alphaF());
}

// A surface that paints from the state and follows the pointer while it is down.
class Canvas final : public QWidget {
 public:
  using Paint = std::function<void(QPainter&, QRectF)>;
  using Pick = std::function<void(QPointF, QSizeF)>;

  Canvas(const QString& key, const Readable<QColor>& color, Paint paint, Pick pick = {})
      : m_paint(std::move(paint)), m_pick(std::move(pick)) {
    setObjectName(key);
    keepDrags(this);
    // A canvas keeps no copy of the colour. It only repaints on a change, and the paint function
    // reads the current state itself.
    color.listen(this, [this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Paint functions start without a pen, so their fills have no outline. One that wants a ring
    // must set a pen itself, after its fills.
    painter.setPen(Qt::NoPen);
    m_paint(painter, rect());
  }
  // A press counts as a move, so that a plain click picks too. Without mouse tracking, Qt sends
  // moves only while a button is down.
  void mousePressEvent(QMouseEvent* event) override { mouseMoveEvent(event); }
  void mouseMoveEvent(QMouseEvent* event) override {
    // The preview has no pick function, and the grid and spectrum divide by the size, so an empty
    // one must not get through. During a drag the position may lie outside the widget, which
    // leaves the clamping to the receiver.
    if (m_pick && !size().isEmpty()) m_pick(event->position(), size());
  }

 private:
  Paint m_paint;
  Pick m_pick;
};

class Swatch final : public Pressable {
 public:
  Swatch(const QString& key, int size, Live<QColor> color, Callback onTap)
      : Pressable(key, std::move(onTap)) {
    setFixedSize(size, size);
    color.feed(this, [this](const QColor& value) {
      m_color = value;
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At a pressed amount of 1 the swatch is drawn with an opacity of 0.3.
    painter.setOpacity(1 - 0.7 * pressedAmount());
    painter.setPen(withOpacity(kSecondaryGrey, 0.45));
    painter.setBrush(over(m_color, QColor(theme().isDark() ? 0x333333 : 0xD8D8D8)));
    // The half pixel at each side keeps the whole width of the one-pixel outline inside the
    // widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    paintFocusRing(painter, rect(), width() / 2.0);
  }

 private:
  QColor m_color;
};

class ColorPickerPage final : public Page {
 public:
  ColorPickerPage(const QColor& initial, std::function<void(const QColor&)> onChanged)
      : Page(AppStrings::color()), m_color(initial) {
    setObjectName("ios_color_picker");
    bar().setColor(kEditorBarColor);
    useCloseButton();
    setBackground(kBackground);
    m_color.listen(this, std::move(onChanged));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto* modes = new SegmentedControl(
        {}, {AppStrings::colorGrid(), AppStrings::colorSpectrum(), AppStrings::colorSliders()},
        m_mode,
        {"ios_color_picker_tab_grid", "ios_color_picker_tab_spectrum",
         "ios_color_picker_tab_sliders"});
    modes->keepLight();
    column->addWidget(modes);
    int mode = 0;
    // The order must match that of the labels above, since each area is shown for its own index: 0
    // for the grid, 1 for the spectrum, 2 for the sliders. All three are built at once and share
    // one height, so that the rows below stay put when the mode changes.
    for (QWidget* area : {grid(), spectrum(), sliders()}) {
      area->setFixedHeight(340);
      column->addWidget(area);
      showWhen(area, [this, own = mode++] { return m_mode.get() == own; });
    }
    column->addLayout(channelRow(AppStrings::opacity(), Channel::alpha));
    column->addLayout(previewRow());
    column->addStretch();
    setBody(new ScrollView(content));
  }

 private:
  // Only the opacity controls change the opacity.
  void takeRgb(const QColor& color) {
    // The palette and the spectrum yield opaque colours. Set as they are, they would turn a half
    // transparent colour opaque.
    m_color.set(withChannel(color, Channel::alpha, m_color.get().alpha()));
  }

  QWidget* grid() {
    const auto paint = [](QPainter& painter, QRectF box) {
      // The image has one pixel for each cell. scaled() does not smooth by default, so the cells
      // keep hard edges when enlarged, and using the result as a brush lets the rounded rectangle
      // cut the corners.
      QImage cells(kColumns, kRows, QImage::Format_RGB32);
      for (int i = 0; i < kRows * kColumns; ++i)
        cells.setPixelColor(i % kColumns, i / kColumns,
                            QColor(kPalette[i / kColumns][i % kColumns]));
      painter.setBrush(cells.scaled(box.size().toSize()));
      painter.drawRoundedRect(box, 8, 8);
    };
    return new Canvas("ios_color_picker_grid", m_color, paint, [this](QPointF point, QSizeF size) {
      // At the far edge the share is 1, and 1 * 12 would be column 12 of 0 to 11. The clamp keeps
      // that, and a drag beyond the grid, on the outermost cell.
      const auto cell = [](double share, int count) {
        return std::clamp(static_cast<int>(share * count), 0, count - 1);
      };
      takeRgb(QColor(kPalette[cell(point.y() / size.height(), kRows)]
                             [cell(point.x() / size.width(), kColumns)]));
    });
  }

  QWidget* spectrum() {
    const auto paint = [this](QPainter& painter, QRectF box) {
      QLinearGradient hues(box.topLeft(), box.bottomLeft());
      // Seven stops for six hues: the last wraps round to 0, so the strip ends on the red it began
      // with.
      for (int i = 0; i <= 6; ++i) hues.setColorAt(i / 6.0, QColor::fromHsv(i % 6 * 60, 255, 255));
      QLinearGradient shades(box.topLeft(), box.topRight());
      // White fades out towards the middle and black fades in after it. The two stops around 0.5
      // switch from white to black while both are fully transparent, which leaves the pure hue in
      // the centre.
      shades.setStops({{0, Qt::white},
                       {0.5, withOpacity(Qt::white, 0)},
                       {0.5001, withOpacity(Qt::black, 0)},
                       {1, Qt::black}});
      // The hues must go first, as the shades are a translucent layer over them.
      for (const QLinearGradient& gradient : {hues, shades}) {
        painter.setBrush(gradient);
        painter.drawRoundedRect(box, 8, 8);
      }
      // The marker is worked out from the colour, not from the last point touched, so it also
      // follows changes made by a slider, a field or a preset.
      const QPointF marker = spectrumPositionOf(m_color.get());
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(Qt::white, 3));
      painter.drawEllipse(QPointF(marker.x() * box.width(), marker.y() * box.height()), 10.5, 10.5);
    };
    return new Canvas(
        "ios_color_picker_spectrum", m_color, paint, [this](QPointF point, QSizeF size) {
          takeRgb(spectrumColorAt({point.x() / size.width(), point.y() / size.height()}));
        });
  }

  QWidget* sliders() {
    auto* area = new QWidget;
    auto* column = new Column(area);
    column->setSpacing(14);
    column->addLayout(channelRow(AppStrings::colorRed(), Channel::red));
    column->addLayout(channelRow(AppStrings::colorGreen(), Channel::green));
    column->addLayout(channelRow(AppStrings::colorBlue(), Channel::blue));
    auto* hexRow = new QHBoxLayout;
    hexRow->addWidget(
        new Label(AppStrings::colorHex(), {.color = QColor(0x007AFF), .alignment = Qt::AlignRight}),
        1);
    hexRow->addWidget(numberField(
        "hex", 90, {.allowed = "[0-9a-fA-F]", .maxLength = 6},
        [this] { return colorToHex(m_color.get()).right(6); },
        [this](const QString& text) {
          if (const auto color = parseColorHex(text)) takeRgb(*color);
        }));
    column->addLayout(hexRow);
    column->addStretch();
    return area;
  }

  QLayout* channelRow(const QString& label, Channel channel) {
    const bool isAlpha = channel == Channel::alpha;
    const QString name = isAlpha                     ? "opacity"
                         : channel == Channel::red   ? "red"
                         : channel == Channel::green ? "green"
                                                     : "blue";
    const auto take = [=, this](int value) {
      // The colour is read afresh at each step, so the other channels keep whatever another
      // control has set meanwhile.
      m_color.set(withChannel(m_color.get(), channel, value));
    };
    const auto paint = [=, this](QPainter& painter, QRectF box) {
      // The tracks for red, green and blue ignore the opacity; otherwise they would fade out along
      // with the colour.
      const QColor color = isAlpha ? m_color.get() : QColor(m_color.get().rgb());
      const QRectF track = box.adjusted(2, 2, -2, -2);
      QLinearGradient gradient(track.topLeft(), track.topRight());
      gradient.setStops(
          {{0, withChannel(color, channel, 0)}, {1, withChannel(color, channel, 255)}});
      // The first pass lays the checkerboard under the opacity track. For the other channels its
      // brush is empty and, with no pen set, draws nothing.
      for (const QBrush& brush : {isAlpha ? checkerboard() : QBrush(), QBrush(gradient)}) {
        painter.setBrush(brush);
        painter.drawRoundedRect(track, 16, 16);
      }
      // The centre of the thumb runs from 18 to the width less 18, so that it stays inside at both
      // ends. On a width of 236, the value 0 is at 18 and 255 at 218.
      const QPointF thumb(18 + channelOf(color, channel) / 255.0 * (box.width() - 36), 18);
      painter.setBrush(QColor(0, 0, 0, 50));
      painter.drawEllipse(thumb + QPointF(0, 0.5), 17.5, 17.5);
      painter.setPen(QPen(Qt::white, 3));
      painter.setBrush(over(color, QColor(0xD8D8D8)));
      painter.drawEllipse(thumb, 15.5, 15.5);
    };
    auto* slider = new Canvas(
        "ios_color_picker_slider_" + name, m_color, paint, [take](QPointF point, QSizeF size) {
          // The inverse of the thumb's position: on a width of 236, x = 118 gives 127.5, rounded
          // to 128. Results below 0 or above 255 are clamped by withChannel(), and the lower bound
          // of 1 prevents a division by zero on a very narrow slider.
          take(qRound(255 * (point.x() - 18) / std::max(size.width() - 36, 1.0)));
        });
    slider->setFixedHeight(36);

    const auto shown = [=, this] {
      const int value = channelOf(m_color.get(), channel);
      // Opacity is shown in percent: 128 / 2.55 is about 50.2, hence "50%".
      return isAlpha ? QString::number(qRound(value / 2.55)) + '%' : QString::number(value);
    };
    const auto submit = [=](QString text) {
      bool parsed = false;
      const int number = text.remove('%').toInt(&parsed);
      // Adding 50 before the division rounds to the nearest: 50 percent gives 12800 / 100 = 128,
      // which is shown as 50 again. A number for another channel goes on as typed and is clamped
      // in withChannel().
      if (parsed) take(isAlpha ? (std::clamp(number, 0, 100) * 255 + 50) / 100 : number);
    };
    auto* row = new QGridLayout;
    row->setSpacing(8);
    row->addWidget(new Label(label, {.size = 13, .color = kSecondaryGrey}), 0, 0);
    row->addWidget(slider, 1, 0);
    row->addWidget(numberField(name, 64, {.digitsOnly = !isAlpha, .maxLength = isAlpha ? 8 : 3},
                               shown, submit),
                   1, 1);
    return row;
  }

  // What is typed counts only on Enter.
  QWidget* numberField(const QString& name, int width, FieldOptions options,
                       std::function<QString()> shown, std::function<void(const QString&)> submit) {
    options.alignment = Qt::AlignHCenter;
    options.color = kInk;
    // The binding's setter does nothing, so typing alone leaves the colour as it is.
    auto* field = new AppTextField("ios_color_picker_" + name, {shown, [](const QString&) {}},
                                   std::move(options));
    connect(field, &QLineEdit::returnPressed, this, [=] {
      // Submitting comes first because shown() reads the colour. The field then displays what was
      // accepted, such as 255 after 300, or the former value if the text was refused.
      submit(field->text());
      field->setText(shown());
    });
    auto* box = new Card(kWhite, 8);
    box->setFixedSize(width, 36);
    (new Column(box))->addWidget(field);
    return box;
  }

  QLayout* previewRow() {
    auto* preview =
        new Canvas("ios_color_picker_preview", m_color, [this](QPainter& painter, QRectF box) {
          for (const QBrush& brush :
               {m_color.get().alpha() < 255 ? checkerboard() : QBrush(), QBrush(m_color.get())}) {
            painter.setBrush(brush);
            painter.drawRoundedRect(box, 14, 14);
          }
        });
    preview->setFixedSize(70, 70);
    auto* row = new QHBoxLayout;
    auto* presets = new QGridLayout;
    presets->setSpacing(12);
    row->addWidget(preview, 0, Qt::AlignTop);
    row->addLayout(presets);
    row->addStretch();

    auto* add = new PlainButton("ios_color_picker_add_preset", Icon::add, [this] {
      // Presets are stored opaque. Comparing without the opacity also keeps the same colour from
      // being added twice at different opacities.
      const QColor opaque(m_color.get().rgb());
      if (!presetColors().get().contains(opaque))
        presetColors().set(presetColors().get() + QList{opaque});
    });
    add->iconSize(16).color(QColor(0x3A3A3C)).filled(kControlGrey).tooltip(AppStrings::add());
    // `placed` lives on between calls, so each call adds only the swatches that are new. This
    // relies on the list growing at its end: a removed or reordered preset would not show.
    presetColors().watch(this, [=, this, placed = 0](const QList<QColor>& colors) mutable {
      constexpr int kPerLine = 7;
      presets->removeWidget(add);
      for (; placed < colors.size(); ++placed) {
        const QColor color = colors[placed];
        presets->addWidget(new Swatch("ios_color_picker_preset_" + QString::number(placed), 28,
                                      color, [=, this] { takeRgb(color); }),
                           placed / kPerLine, placed % kPerLine);
      }
      // The button moves to the cell after the last swatch: with 5 presets to column 5 of the
      // first line, with 7 to the start of the second.
      presets->addWidget(add, placed / kPerLine, placed % kPerLine);
    });
    return row;
  }

  Observable<QColor> m_color;
  Observable<int> m_mode;
};

}  // namespace

QColor spectrumColorAt(QPointF position) {
  const auto x = static_cast<float>(std::clamp(position.x(), 0.0, 1.0));
  // The bottom edge has the hue 1, which fmod() turns into 0, the same red as at the top.
  const auto hue = static_cast<float>(std::fmod(std::clamp(position.y(), 0.0, 1.0), 1));
  // The left half raises the saturation at full value, the right half lowers the value at full
  // saturation. At x = 0.25 they are 0.5 and 1, at x = 0.75 they are 1 and 0.5.
  return QColor(QColor::fromHsvF(hue, std::min(1.0f, 2 * x), std::min(1.0f, 2 - 2 * x)).rgb());
}

QPointF spectrumPositionOf(const QColor& color) {
  // Undoes spectrumColorAt() for colours that lie on the spectrum. One that is both darker and
  // paler has no exact place: below full value its saturation is ignored, so a grey of value 0.5
  // lands at x = 0.75. Greys have the hue -1, which is raised to 0, the top edge.
  return {color.valueF() >= 1 ? color.hsvSaturationF() / 2 : 1 - color.valueF() / 2,
          std::max(0.0f, color.hsvHueF())};
}

Future<QColor> pickColor(const QColor& initial) {
  // Shared by the page's callback and the result handler, so neither depends on the other's
  // lifetime. If nothing was changed it still holds the initial colour, and the handler returns it
  // whatever the status is.
  const auto last = std::make_shared<QColor>(initial);
  return presentPage(new ColorPickerPage(initial, [last](const QColor& color) { *last = color; }))
      .onResult(internal::application(), [last](const Status&) { return *last; });
}

QWidget* colorSettingRow(const QString& colorKey, Binding<QString> colorText) {
  auto* row = new QWidget;
  row->setObjectName("appearance_color_" + colorKey);
  row->setFixedHeight(48);
  // Text that cannot be normalised is not written, so the setting keeps its last valid value while
  // the field holds something incomplete.
  const Binding<QString> typed([colorText] { return colorText.get(); },
                               [colorText](const QString& text) {
                                 if (const auto canonical = normalizeColorHex(text))
                                   colorText.set(*canonical);
                               });
  // A stored text that does not parse counts as black, both for the swatch and as the picker's
  // starting colour.
  const auto color = [colorText] { return parseColorHex(colorText.get()).value_or(Qt::black); };
  const auto pick = [=] {
    // The setting is written once, when the picker delivers its result, and not during each drag.
    pickColor(color()).then(
        row, [colorText](const QColor& picked) { colorText.set(colorToHex(picked)); });
  };

  auto* layout = new QGridLayout(row);
  layout->setContentsMargins(14, 4, 16, 6);
  layout->setSpacing(0);
  layout->addWidget(new AppTextField("appearance_color_hex_" + colorKey, typed,
                                     {.allowed = "[#0-9a-fA-F]", .maxLength = 9}),
                    0, 0);
  layout->addWidget(
      new Label(colorKey,
                {.size = 13, .color = ColorKey::detailLabelText, .margins = {2, 0, 0, 0}}),
      1, 0);
  layout->addWidget(new Swatch("appearance_color_swatch_" + colorKey, 24, color, pick), 0, 1, 2, 1);
  return row;
}

}  // namespace kestrune::app
