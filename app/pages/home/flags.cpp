#include "app/pages/home/flags.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "app/pages/home/model/country_codes.h"
#include "app/state/worker.h"
#include "app/ui_kit/drawn_picture.h"
#include "app/ui_kit/gestures.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

QString flagAssetPath(const QString& code) {
  const QString path = ":/flags/" + code;
  return hasFlagImage(code) && hasDrawnPicture(path) ? path : QString();
}

QImage drawRoundFlag(const QString& path, int pixels) {
  const QImage square = drawnPicture(path, pixels);
  QImage round(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  round.fill(Qt::transparent);
  QPainter painter(&round);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(0x80, 0x80, 0x80, 0x50));  // white flags need an edge
  painter.setBrush(square);
  painter.drawEllipse(QRectF(round.rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  return round;
}

// Drawn once, and off the UI thread.
Future<QImage> roundFlag(const QString& path, int pixels) {
  static std::map<std::pair<QString, int>, Future<QImage>> drawn;
  auto found = drawn.find({path, pixels});
  if (found == drawn.end())
    found = drawn
                .emplace(std::pair(path, pixels),
                         runInWorker([=] { return drawRoundFlag(path, pixels); }))
                .first;
  return found->second;
}

class IndexBar final : public QWidget {
 public:
  explicit IndexBar(std::function<void(QChar)> onLetter) : m_onLetter(std::move(onLetter)) {
    setObjectName("flag_index");
    setFixedSize(24, 26 * kStep);
    setCursor(Qt::PointingHandCursor);
    keepDrags(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    for (int i = 0; i < 26; ++i) {
      paintLine(painter, QRect(0, i * kStep, width(), kStep), QChar('A' + i),
                appFont(12, QFont::DemiBold), kAccentBlue, Qt::AlignHCenter);
    }
  }
  void mousePressEvent(QMouseEvent* event) override { mouseMoveEvent(event); }
  void mouseMoveEvent(QMouseEvent* event) override {
    m_onLetter(QChar('A' + std::clamp(event->position().toPoint().y() / kStep, 0, 25)));
  }

 private:
  static constexpr int kStep = 16;
  std::function<void(QChar)> m_onLetter;
};

QString countryName(const QString& code) {
  const QLocale::Territory territory = QLocale::codeToTerritory(code);
  return territory == QLocale::AnyTerritory ? QString() : QLocale::territoryToString(territory);
}

}  // namespace

FlagImage::FlagImage(Text code, int size) {
  setFixedSize(size, size);
  code.feed(this, [this](const QString& value) {
    m_code = value.trimmed().toLower();
    update();
  });
}

void FlagImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QString path = flagAssetPath(m_code);
  if (path.isEmpty()) return paintIcon(painter, Icon::globe, rect(), width() + 2, kSecondaryGrey);
  const Future<QImage> flag = roundFlag(path, qRound(width() * devicePixelRatioF()));
  if (!flag.isDone()) flag.onDone(this, [this] { update(); });
  if (flag.isDone() && flag.result()) painter.drawImage(rect(), *flag.result());
}

Page* flagPickerPage(const QString& current, std::function<void(const QString&)> onChosen) {
  auto* page = new Page(AppStrings::flag());
  auto* list = new ListView;
  const auto rowFor = [=](const QString& code) {
    auto* row = new TableCell("flag_" + code, code);
    row->leading(new FlagImage(code))
        .rowHeight(40)
        .detail(countryName(code))
        .checked(code == current.toUpper());
    return &row->reports("首页", "选择国旗").onTap([=] {
      page->close();
      onChosen(code);
    });
  };
  list->setItems([rowFor] {
    std::vector<ListItem> items;
    for (const FlagGroup& group : flagGroups()) {
      items.push_back(ListItem::header(group.letter, group.letter));
      for (const QString& code : group.codes)
        items.push_back(
            {.key = "flag_" + code, .build = [=] { return rowFor(code); }, .height = 40});
    }
    return items;
  });
  QTimer::singleShot(0, list, [=] { list->scrollTo(current.left(1).toUpper()); });

  auto* body = new QWidget;
  auto* layout = new QHBoxLayout(body);
  layout->setContentsMargins(0, 0, 4, 0);
  layout->setSpacing(0);
  layout->addWidget(list);
  layout->addWidget(new IndexBar([list](QChar letter) { list->scrollTo(letter); }));
  page->setBody(body);
  return page;
}

}  // namespace kestrune::app
