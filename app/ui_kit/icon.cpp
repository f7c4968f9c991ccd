/*
 * Loads an icon's drawing, tints it in one colour and keeps the result in Qt's pixmap cache.
 * paintIcon() draws through iconPixmap(), while the logo skips both tint and cache.
 */
#include "app/ui_kit/icon.h"

#include <QPainter>
#include <QPixmapCache>

#include "app/ui_kit/drawn_picture.h"

namespace kestrune::app {
namespace {

// Made from the same list as the enum, with an empty entry for `none`, so an icon's value is its
// index here.
constexpr const char* kNames[] = {
#define X(name) #name,
    "", KESTRUNE_ICONS(X)
#undef X
};

QPixmap picture(const QString& folder, int pixels) {
  return QPixmap::fromImage(drawnPicture(folder, pixels));
}

}  // namespace

QPixmap iconPixmap(Icon icon, int size, const QColor& color, double pixelRatio) {
  if (icon == Icon::none) return {};
  // The underscore only keeps a name from being a C++ keyword: `export_` is looked up as "export".
  const QString name = QString(kNames[static_cast<int>(icon)]).remove('_');
  const QString key =
      QString("icon %1 %2 %3 %4").arg(name).arg(size).arg(color.rgba()).arg(pixelRatio);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;

  pixmap = picture(":/icons/" + name, qRound(size * pixelRatio));
  QPainter painter(&pixmap);
  // Keeps the drawing's alpha and replaces its colours, so soft edges stay soft.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  // The painter must let go of the pixmap before it is changed further and put in the cache.
  painter.end();
  pixmap.setDevicePixelRatio(pixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

void paintIcon(QPainter& painter, Icon icon, const QRectF& box, int size, const QColor& color) {
  const QPointF corner = box.center() - QPointF(size, size) / 2;
  painter.drawPixmap(corner.toPoint(),
                     iconPixmap(icon, size, color, painter.device()->devicePixelRatioF()));
}

QPixmap logoPixmap(int pixels) { return picture(":/pictures/logo", pixels); }

}  // namespace kestrune::app
