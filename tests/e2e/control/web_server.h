// A web server of fixed pages, for a core to test against and download from.
#pragma once

#include <map>

#include "tests/support/http/http_server.h"

namespace kestrune::test {

// Any other path is answered 404.
class WebServer : public HttpServer {
 public:
  using Pages = std::map<std::string, std::string>;

  explicit WebServer(Pages pages = {}, http::Headers headers = {})
      : HttpServer([pages, headers](http::Exchange& exchange) {
          const auto page = pages.find(exchange.request().target);
          (void)(page == pages.end() ? exchange.Respond({.status = 404})
                                     : exchange.Respond({.headers = headers}, page->second));
        }) {}
};

}  // namespace kestrune::test
