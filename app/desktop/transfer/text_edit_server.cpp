#include "app/desktop/transfer/text_edit_server.h"

#include "app/state/qt_text.h"
#include "base/text.h"

namespace kestrune::app {

TextEditServer::TextEditServer(std::function<QString()> readText,
                               std::function<void(const QString&)> replaceText, QObject* parent)
    : PageServer([this](const PageRequest& request) { return handleTextEditRequest(request); },
                 parent),
      m_readText(std::move(readText)),
      m_replaceText(std::move(replaceText)) {}

PageReply TextEditServer::handleTextEditRequest(const PageRequest& request) const {
  if (request.method == "GET") return {200, m_readText().toUtf8()};
  if (request.method != "POST" && request.method != "PUT") return {405};
  if (!IsValidUtf8(toView(request.body))) return {500, "The text is not valid UTF-8"};
  m_replaceText(QString::fromUtf8(request.body));
  return {};
}

}  // namespace kestrune::app
