// What a device that holds the Wi-Fi upload link posts: the first line is the request's content
// type, and the rest its body.
#include "app/desktop/transfer/wifi_upload.h"

using namespace kestrune::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype line = input.indexOf('\n');
  const QByteArray contentType = line < 0 ? QByteArray() : input.first(line);
  const QByteArray body = line < 0 ? input : input.sliced(line + 1);
  const auto upload = extractUploadedFile(body, contentType);
  if (upload && upload->fileName.isEmpty()) std::abort();
  return 0;
}
