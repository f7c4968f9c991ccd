// A picture that is said to hold a QR code: a file that somebody sent, read by the image formats
// and then by the scanner. Where the first byte is odd the rest is the file; where it is even, the
// rest is a text that our encoder draws, a zero byte, and pairs of bytes that each flip one module
// of the drawing, so that the scanner also meets codes that are nearly whole.
#include <QBuffer>

#include "app/ui_kit/qr_code.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

QByteArray DamagedCode(QByteArrayView input) {
  const qsizetype end = input.indexOf('\0');
  const QByteArrayView text = end < 0 ? input : input.first(end);
  const QByteArrayView flips = end < 0 ? QByteArrayView() : input.sliced(end + 1);
  Result<QImage> modules = encodeQrCode(QString::fromUtf8(text));
  if (!modules) return {};
  for (qsizetype i = 0; i + 1 < flips.size(); i += 2) {
    const int x = uint8_t(flips[i]) % modules->width(),
              y = uint8_t(flips[i + 1]) % modules->height();
    modules->scanLine(y)[x] ^= 0xff;
  }
  QBuffer file;
  modules->scaled(modules->size() * 3).save(&file, "BMP");
  return file.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  (void)decodeQrCode(data[0] & 1 ? input.toByteArray() : DamagedCode(input));
  return 0;
}
