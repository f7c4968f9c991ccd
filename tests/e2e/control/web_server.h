// A web server of fixed pages, for a core to test against and download from.
#pragma once

#include <map>

#include "base/text.h"
#include "core/runtime/buffered_conn.h"
#include "tests/support/servers.h"

namespace kestrune::test {

// Any other path is answered 404.
class WebServer : public TcpServer {
 public:
  using Pages = std::map<std::string, std::string, std::less<>>;

  explicit WebServer(Pages pages = {}, std::string headers = {})
      : TcpServer([pages, headers](const StreamPtr& stream) {
          BufferedConn conn(stream);
          const auto head = conn.PeekUntil("\r\n\r\n", 1 << 16);
          if (!head) return;
          const auto page = pages.find(Split(*head, " ").at(1));
          const std::string body = page != pages.end() ? page->second : "";
          (void)conn.Write(AsBytes(
              fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n{}",
                          page != pages.end() ? "200 OK" : "404 Not Found", body.size(), headers,
                          head->starts_with("HEAD") ? "" : body)));
        }) {}

  std::string Url(std::string_view path = "/") const { return fmt::format("http://{}{}", addr(), path); }
};

}  // namespace kestrune::test
