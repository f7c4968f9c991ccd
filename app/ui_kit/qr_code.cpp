#include "app/ui_kit/qr_code.h"

#define ZX_USE_UTF8
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/page.h"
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
    const int side = std::clamp(qRound(0.72 * std::min(width(), height())), 200, 320);
    const QRect box = centredIn(size(), {side, side});
    // Whole device pixels for each module keep the edges sharp.
    const double ratio = devicePixelRatioF();
    const int pixels =
        std::max(1, static_cast<int>((side - 20) * ratio) / m_modules.width()) * m_modules.width();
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
  try {
    const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                        .setEncoding(ZXing::CharacterSet::UTF8)
                                        .setEccLevel(1)
                                        .setMargin(0)
                                        .encode(text.toStdString(), 0, 0);
    QImage image(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < matrix.height(); ++y) {
      for (int x = 0; x < matrix.width(); ++x) image.scanLine(y)[x] = matrix.get(x, y) ? 0 : 255;
    }
    return image;
  } catch (const std::exception& refusal) {
    return Fail("QR code: {}", refusal.what());
  }
}

Result<QString> decodeQrCode(const QByteArray& imageFile) {
  const QImage picture = QImage::fromData(imageFile);
  if (!picture.isNull()) {
    // On white with a border: many saved codes are transparent, or cut to the edge.
    QImage grey(picture.size() + QSize(32, 32), QImage::Format_RGB32);
    grey.fill(Qt::white);
    QPainter(&grey).drawImage(16, 16, picture);
    grey.convertTo(QImage::Format_Grayscale8);
    const ZXing::Result found =
        ZXing::ReadBarcode({grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                            static_cast<int>(grey.bytesPerLine())},
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (found.isValid()) return toQString(found.text());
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
