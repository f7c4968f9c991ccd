// The client end of XHTTP: each connection becomes one request, or a download with uploads.
#pragma once

#include <functional>

#include "core/Corvane/transport/xhttp/config.h"
#include "core/runtime/stream.h"
#include "core/wire/http/client.h"

namespace kestrune::xhttp {

// Gives a connection to the server, with its outer security on; `http2` says what will run on it.
using WrapDial = std::function<Result<StreamPtr>(const Context&, bool http2)>;

// An HTTP/1.1 client for an `alpn` of just "http/1.1", else an HTTP/2 one that speaks HTTP/2 at
// once on what `dial` gives.
std::shared_ptr<http::Client> NewTransport(WrapDial dial, const std::vector<std::string>& alpn);

class Client {
 public:
  // `download` carries the downloads when the settings split them off, else `upload` does.
  static Result<std::shared_ptr<Client>> New(const Config& config,
                                             std::shared_ptr<http::Client> upload,
                                             std::shared_ptr<http::Client> download = nullptr,
                                             bool reality = false);
  ~Client();

  // Returns once the first request is sent; a refusal fails the first read.
  Result<StreamPtr> Dial(const Context& ctx);
  void Close();

  const std::string& mode() const { return mode_; }

 private:
  Client() = default;
  Result<StreamPtr> DialStreamOne(const Context& ctx);
  Result<StreamPtr> DialSplit(const Context& ctx, bool packets);

  Config config_;
  std::string mode_;
  Range max_each_post_bytes_, min_posts_interval_ms_;
  std::function<std::string()> session_id_;
  std::shared_ptr<http::Client> upload_, download_;
  CancelSource lifetime_;
};

}  // namespace kestrune::xhttp
