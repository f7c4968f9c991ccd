// What anybody who reaches the control interface can send it without its secret: requests under
// CORS and their preflights, requests for the dashboard's files, DNS over HTTPS, and calls with a
// wrong secret. The first byte picks the origins that CORS lets in. Whatever is asked, nothing
// from outside the dashboard's folder is ever served.
#include <filesystem>

#include "base/text.h"
#include "core/Corvane/hub/route/router.h"
#include "core/Corvane/log/log.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/fuzz/protocols/served_folder.h"

namespace kestrune::test {
namespace {

// The dashboard's folder, beside a file that it must not serve, to which links inside it point.
struct Dashboard {
  Dashboard() {
    std::filesystem::create_symlink(std::filesystem::path("../..") / ServedFolder::kPrivateFile,
                                    files.folder() / "assets/link.txt");
    std::filesystem::create_directory_symlink(files.root(), files.folder() / "up");
  }

  std::string folder() const { return files.folder().string(); }

  const ServedFolder files{
      "ui",
      {{"index.html", "<p>dashboard</p>"}, {"assets/app.js", "void 0;"}, {"100%", "percent"}}};
};

route::Router MakeRouter(const Dashboard& dashboard, config::Texts origins) {
  return {.secret = "a secret that nobody sends",
          .doh_path = "/dns-query",
          .ui_folder = dashboard.folder(),
          .cors = {.allow_origins = std::move(origins)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const Dashboard dashboard;
  static const route::Router routers[] = {
      MakeRouter(dashboard, {"*"}),
      MakeRouter(dashboard, {"https://*.example.com", "http://localhost:9090"}),
  };
  if (size == 0) return 0;
  const route::Router& router = routers[data[0] % std::size(routers)];
  const auto client = std::make_shared<ScriptedStream>(ByteView(data, size).subspan(1));
  {
    // HTTP/2's writer may still be sending its farewell once the connection is served.
    const TasksSettle settle;
    http::ServeConn({}, client, [&](http::Exchange& raw) {
      route::Exchange exchange(raw);
      router.Handle(exchange);
    });
  }
  ServedFolder::CheckServesNothingOutside(AsText(client->written()));
  return 0;
}

}  // namespace kestrune::test
