// The Wi-Fi upload page: a form that a phone or another computer opens, and the import of the
// configuration file that it posts.
#pragma once

#include <QString>
#include <optional>

#include "app/desktop/transfer/page_server.h"

namespace kestrune::app {

struct MultipartUpload {
  QString fileName;
  QByteArray bytes;
  bool operator==(const MultipartUpload&) const = default;
};

// The first file of a multipart form. A body of any other type is the file itself.
std::optional<MultipartUpload> extractUploadedFile(const QByteArray& body,
                                                   const QByteArray& contentType);

using ImportUpload = std::function<Status(const QString& content, const QString& name)>;

PageReply handleWifiUploadRequest(const ImportUpload& importUpload, const PageRequest& request);

}  // namespace kestrune::app
