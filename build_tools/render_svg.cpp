// render_svg OUTPUT SIZES [--layers COLOURS] DRAWING...: draws each SVG drawing as a square of each
// of SIZES pixels (comma-separated), as OUTPUT/NAME/SIZE.png.
//
// With --layers, a drawing whose colours are all among COLOURS (comma-separated) is kept in parts,
// for a program that paints it in colours of its own choosing: SIZE-alpha.png holds what each pixel
// covers, and SIZE-N.png how much of it the Nth colour paints. Painting is linear in the colours,
// so those parts mixed with any colours give what the drawing would have been in them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

namespace {

QImage draw(const QByteArray& drawing, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  QSvgRenderer(drawing).render(&painter);
  return image;
}

// One channel of a premultiplied image, as it stands.
QImage channel(const QImage& image, bool alpha) {
  QImage grey(image.size(), QImage::Format_Grayscale8);
  for (int y = 0; y < image.height(); ++y) {
    const auto* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    uchar* to = grey.scanLine(y);
    for (int x = 0; x < image.width(); ++x) to[x] = alpha ? qAlpha(from[x]) : qRed(from[x]);
  }
  return grey;
}

bool save(const QImage& image, const QString& path) {
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "render_svg: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the drawings' own troubles are worth a line in the build's output.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && !message.startsWith("QStandardPaths"))
      std::fprintf(stderr, "render_svg: %s\n", qPrintable(message));
  });
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  if (arguments.size() < 3) {
    std::fprintf(stderr, "usage: render_svg OUTPUT SIZES [--layers COLOURS] DRAWING...\n");
    return 2;
  }
  const QDir output(arguments.takeFirst());
  QList<int> sizes;
  for (const QString& size : arguments.takeFirst().split(',')) sizes << size.toInt();
  QStringList layers;
  if (arguments.size() > 1 && arguments.first() == "--layers") {
    arguments.removeFirst();
    layers = arguments.takeFirst().split(',');
  }
  for (const QString& path : arguments) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "render_svg: cannot read %s\n", qPrintable(path));
      return 1;
    }
    const QByteArray drawing = file.readAll();
    const QString folder = QFileInfo(path).completeBaseName();
    output.mkpath(folder);
    for (const int size : sizes) {
      const QString stem = output.filePath(folder + "/" + QString::number(size));
      if (layers.isEmpty()) {
        if (!save(draw(drawing, size), stem + ".png")) return 1;
        continue;
      }
      for (int i = 0; i < layers.size(); ++i) {
        QByteArray alone = drawing;
        for (int j = 0; j < layers.size(); ++j)
          alone.replace(layers[j].toLatin1(), i == j ? "#FFFFFF" : "#000000");
        const QImage image = draw(alone, size);
        if (i == 0 && !save(channel(image, true), stem + "-alpha.png")) return 1;
        if (!save(channel(image, false), stem + "-" + QString::number(i) + ".png")) return 1;
      }
    }
  }
  return 0;
}
