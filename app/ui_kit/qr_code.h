// QR codes, drawn and read.
#pragma once

#include <QImage>
#include <QString>

#include "base/result.h"

namespace kestrune::app {

// One pixel for each module, without a margin. Fails for a text that is too long.
Result<QImage> encodeQrCode(const QString& text);

// The text of the first code in an image file's content. For a worker.
Result<QString> decodeQrCode(const QByteArray& imageFile);

// Presents the code, with a button that shares the text.
void showQrCodePage(const QString& text);

}  // namespace kestrune::app
