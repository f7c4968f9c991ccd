#include "app/desktop/transfer/wifi_upload.h"

#include <QRegularExpression>

#include "app/state/qt_text.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

constexpr char kDefaultName[] = "upload.yaml";
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kUploadPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Wi-Fi Upload</title>
<style>
:root { color-scheme: light dark; --page: #f2f2f7; --card: #fff; }
@media (prefers-color-scheme: dark) { :root { --page: #000; --card: #1c1c1e; } }
body { margin: 0; background: var(--page); font: 17px system-ui, sans-serif; }
main { max-width: 24em; margin: 12vh auto 0; padding: 0 16px; }
h1 { margin: 0; font-size: 26px; }
p { margin: 6px 0 20px; color: #8e8e93; }
input, button { box-sizing: border-box; width: 100%; padding: 14px; border: 0;
  border-radius: 10px; font: inherit; }
input { background: var(--card); }
input::file-selector-button { margin-right: 12px; padding: 0; border: 0; background: none;
  color: #2473bd; font: inherit; cursor: pointer; }
button { margin-top: 16px; background: #2473bd; color: #fff; font-weight: 600; cursor: pointer; }
</style>
</head>
<body>
<main>
<h1>Upload Configuration</h1>
<p>Choose a configuration file</p>
<form method="post" enctype="multipart/form-data">
<input type="file" name="file" required>
<button type="submit">Upload</button>
</form>
</main>
</body>
</html>
)";

std::optional<MultipartUpload> readUploadPart(std::string_view part) {
  static const QRegularExpression fileName(R"(content-disposition:.*?filename="?([^";\r\n]+))",
                                           QRegularExpression::CaseInsensitiveOption);
  constexpr size_t kMaxHeadSize = 8 << 10;
  const auto [head, content, found] = Cut(TrimPrefix(part, "\r\n"), "\r\n\r\n");
  if (!found || head.size() > kMaxHeadSize) return std::nullopt;
  const QRegularExpressionMatch match = fileName.match(toQString(head));
  if (!match.hasMatch()) return std::nullopt;
  const QString name = match.captured(1).trimmed();
  return MultipartUpload{name.isEmpty() ? kDefaultName : name,
                         toQByteArray(TrimSuffix(content, "\r\n"))};
}

}  // namespace

std::optional<MultipartUpload> extractUploadedFile(const QByteArray& body,
                                                   const QByteArray& contentType) {
  static const QRegularExpression boundaryParameter(R"(boundary="?([^";]+))",
                                                    QRegularExpression::CaseInsensitiveOption);
  if (body.isEmpty()) return std::nullopt;
  if (!contentType.toLower().contains("multipart/form-data")) return {{kDefaultName, body}};
  const QString boundary = boundaryParameter.match(contentType).captured(1).trimmed();
  if (boundary.isEmpty()) return std::nullopt;

  const std::string delimiter = "--" + boundary.toStdString();
  for (CutText cut{{}, toView(body), true}; cut.found;) {
    cut = Cut(cut.after, delimiter);
    if (auto upload = readUploadPart(cut.before)) return upload;
  }
  return std::nullopt;
}

PageReply handleWifiUploadRequest(const ImportUpload& importUpload, const PageRequest& request) {
  if (request.method == "GET") return {200, kUploadPage, kHtml};
  if (request.method != "POST") return {405};
  const auto upload = extractUploadedFile(request.body, request.contentType);
  if (!upload || upload->bytes.isEmpty()) return {400, "No file"};
  const Status imported = importUpload(QString::fromUtf8(upload->bytes), upload->fileName);
  if (!imported) return {500, toQByteArray(imported.error().text())};
  return {200, "<html><body><p>Uploaded</p></body></html>", kHtml};
}

}  // namespace kestrune::app
