/*
 * Finds which sizes of a drawing exist, loads the best one and scales it to the size asked for.
 * The sizes are read from the file names in the drawing's folder and remembered for the life of
 * the process. Both forms of drawnPicture() choose their size through sizeFor(); one loads a
 * finished picture, the other mixes it pixel by pixel from greyscale parts.
 */
#include "app/ui_kit/drawn_picture.h"

#include <QDir>
#include <mutex>

namespace kestrune::app {
namespace {

// The sizes made of each drawing, smallest first.
const QList<int>& sizesOf(const QString& folder) {
  // A folder is listed once, on first use, and files added later go unnoticed. An empty result is
  // remembered too, so asking again for a missing drawing costs no second listing.
  static std::mutex mutex;
  static QHash<QString, QList<int>> known;
  const std::lock_guard lock(mutex);
  auto found = known.find(folder);
  if (found == known.end()) {
    QList<int> sizes;
    for (const QString& name : QDir(folder).entryList({"*.png"}, QDir::Files)) {
      bool whole = false;
      // "48.png", "48-alpha.png" and "48-0.png" all give 48, so a drawing kept in parts counts
      // once for each size. Names that do not start with a whole number are passed over.
      const int size = name.section('.', 0, 0).section('-', 0, 0).toInt(&whole);
      if (whole && !sizes.contains(size)) sizes << size;
    }
    std::sort(sizes.begin(), sizes.end());
    found = known.insert(folder, sizes);
  }
  return *found;
}

int sizeFor(const QString& folder, int pixels) {
  const QList<int>& sizes = sizesOf(folder);
  if (sizes.isEmpty()) return 0;
  // The first size that is not below the request: of 24, 48 and 96, a request for 50 takes 96. A
  // request for 200 takes 96 as well and is scaled up.
  const auto larger = std::lower_bound(sizes.begin(), sizes.end(), pixels);
  return larger == sizes.end() ? sizes.back() : *larger;
}

QImage scaledTo(QImage image, int pixels) {
  if (image.isNull() || image.width() == pixels) return image;
  return image.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

bool hasDrawnPicture(const QString& folder) { return !sizesOf(folder).isEmpty(); }

QImage drawnPicture(const QString& folder, int pixels) {
  const int size = sizeFor(folder, pixels);
  if (size == 0 || pixels <= 0) return {};
  QImage image(QString("%1/%2.png").arg(folder).arg(size));
  return scaledTo(image.convertToFormat(QImage::Format_ARGB32_Premultiplied), pixels);
}

QImage drawnPicture(const QString& folder, int pixels, std::span<const QColor> colors) {
  const int size = sizeFor(folder, pixels);
  if (size == 0 || pixels <= 0) return {};
  const auto part = [&](const QString& name) {
    return QImage(QString("%1/%2-%3.png").arg(folder).arg(size).arg(name))
        .convertToFormat(QImage::Format_Grayscale8);
  };
  // This part gives the result its size and coverage. The others are read at the same coordinates,
  // so they must be no smaller.
  const QImage cover = part("alpha");
  std::vector<QImage> shares;
  // Part i belongs to colors[i], so the order of the caller's colours matters.
  for (size_t i = 0; i < colors.size(); ++i) shares.push_back(part(QString::number(i)));
  QImage image(cover.size(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < image.height(); ++y) {
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    const uchar* alpha = cover.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      // Premultiplied, each channel is the sum of each colour's share of the pixel.
      double red = 0, green = 0, blue = 0;
      for (size_t i = 0; i < colors.size(); ++i) {
        const double share = shares[i].constScanLine(y)[x] / 255.0;
        red += share * colors[i].red();
        green += share * colors[i].green();
        blue += share * colors[i].blue();
      }
      // A premultiplied channel may not exceed its alpha, yet rounded shares can add up to more.
      // With white at shares 64 and 65 under an alpha of 128, the sum is 129 and is cut to 128.
      const int a = alpha[x];
      const auto channel = [a](double value) { return std::min(a, qRound(value)); };
      out[x] = qRgba(channel(red), channel(green), channel(blue), a);
    }
  }
  return scaledTo(image, pixels);
}

}  // namespace kestrune::app
