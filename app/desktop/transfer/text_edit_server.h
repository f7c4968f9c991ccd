// Lets another device read (GET) and replace (POST or PUT) the text of an open editor, through the
// link that the page shows.
#pragma once

#include <QString>

#include "app/desktop/transfer/page_server.h"

namespace kestrune::app {

class TextEditServer : public PageServer {
 public:
  TextEditServer(std::function<QString()> readText, std::function<void(const QString&)> replaceText,
                 QObject* parent = nullptr);

 private:
  PageReply handleTextEditRequest(const PageRequest& request) const;

  std::function<QString()> m_readText;
  std::function<void(const QString&)> m_replaceText;
};

}  // namespace kestrune::app
