/*
 * Converts between text and QR images, and presents a code on a page. encodeQrCode turns the
 * encoder's modules into a grey image of one pixel each, which the view enlarges only when it
 * paints; decodeQrCode goes the other way with ZBar. showQrCodePage encodes before it builds
 * anything, so a failure shows a message and no page.
 */
#include "app/ui_kit/qr_code.h"

#include <zbar.h>

#include <QPainter>
#include <QtMath>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/page.h"
#include "app/ui_kit/qr_encoder.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {
namespace {

class QrCodeView final : public QWidget {
 public:
  explicit QrCodeView(QImage modules) : m_modules(std::move(modules)) {
    setObjectName("qr_code");
    setAccessibleName("qr code");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const double ratio = devicePixelRatioF();
    // A scanner needs two device pixels to a module, so a dense code takes the room it needs.
    const int readable = qCeil(2 * m_modules.width() / ratio) + 20;
    // In a 400 by 700 widget at ratio 1, a 33-module code gets 0.72 * 400 = 288. One of 177
    // modules asks for 2 * 177 + 20 = 374 and gets it, since 400 allows it.
    const int side = std::max(std::clamp(qRound(0.72 * std::min(width(), height())), 200, 320),
                              std::min(readable, std::min(width(), height())));
    const QRect box = centredIn(size(), {side, side});
    // Whole device pixels for each module keep the edges sharp.
    const int pixels =
        std::max(1, static_cast<int>((side - 20) * ratio) / m_modules.width()) * m_modules.width();
    // With a side of 288 at ratio 1, 33 modules get 268 / 33 = 8 pixels each, so the code is 264
    // wide and the rest goes to the margin.
    QImage code = m_modules.scaled(pixels, pixels);
    code.setDevicePixelRatio(ratio);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kWhite);
    painter.drawRoundedRect(box, 10, 10);
    painter.drawImage(centredIn(size(), code.deviceIndependentSize().toSize()).topLeft(), code);
  }

 private:
  QImage m_modules;
};

}  // namespace

Result<QImage> encodeQrCode(const QString& text) {
  const QrModules modules = TRY(encodeQr(text.toStdString()));
  QImage image(modules.size, modules.size, QImage::Format_Grayscale8);
  for (int y = 0; y < modules.size; ++y) {
    // Rows are padded to four bytes, 21 pixels taking 24, so each is reached through scanLine.
    for (int x = 0; x < modules.size; ++x) image.scanLine(y)[x] = modules.at(x, y) ? 0 : 255;
  }
  return image;
}

Result<QString> decodeQrCode(const QByteArray& imageFile) {
  const QImage picture = QImage::fromData(imageFile);
  if (!picture.isNull()) {
    // On white with a border: many saved codes are transparent, or cut to the edge.
    QImage grey(picture.size() + QSize(32, 32), QImage::Format_RGB32);
    grey.fill(Qt::white);
    // The painter is a temporary and ends with this statement, before the conversion changes the
    // image it paints on.
    QPainter(&grey).drawImage(16, 16, picture);
    grey.convertTo(QImage::Format_Grayscale8);
    // The scanner wants the rows without padding.
    QByteArray luminance;
    for (int y = 0; y < grey.height(); ++y) {
      luminance.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    }
    const std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)>
        scanner(zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    // ZBAR_NONE addresses all kinds of code, so this must come before QR codes are enabled again.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    const std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(
        zbar::zbar_image_create(), zbar::zbar_image_destroy);
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(grey.width()),
                              static_cast<unsigned>(grey.height()));
    // Without a cleanup handler ZBar only borrows the bytes. They are declared before the image
    // and so outlive it.
    zbar::zbar_image_set_data(image.get(), luminance.constData(),
                              static_cast<unsigned long>(luminance.size()), nullptr);
    if (zbar::zbar_scan_image(scanner.get(), image.get()) > 0) {
      const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get());
      return toQString(
          {zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol)});
    }
  }
  return Fail("{}", AppStrings::pleaseUploadValidQrcode());
}

void showQrCodePage(const QString& text) {
  const Result<QImage> modules = encodeQrCode(text);
  if (!modules) return showResultHud(modules.error());
  auto* page = new Page(AppStrings::qrcode());
  page->bar().setColor(kEditorBarColor);
  page->useCloseButton();
  page->bar().addAction("share", Icon::share, AppStrings::share(),
                        [text] { shareText(text, "node.txt"); });
  page->setBody(new QrCodeView(*modules));
  presentPage(page);
}

}  // namespace kestrune::app
