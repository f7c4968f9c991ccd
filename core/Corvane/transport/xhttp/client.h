// The client end of XHTTP: each connection becomes one request, or a download with uploads.
#pragma once

#include <functional>

#include "core/Corvane/transport/xhttp/config.h"
#include "core/runtime/stream.h"
#include "core/wire/http/client.h"

namespace kestrune::quic {
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
}  // namespace kestrune::quic

namespace kestrune::xhttp {

// Gives a connection to the server, with its outer security on; `http2` says what will run on it.
using WrapDial = std::function<Result<StreamPtr>(const Context&, bool http2)>;
// Gives a QUIC connection to the server whose handshake agreed on "h3".
using QuicDial = std::function<Result<quic::ConnectionPtr>(const Context&)>;

// Carries the requests of XHTTP connections over connections of its own, which it keeps for reuse.
// Any task may call it.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the head; the body follows on the call, streamed.
  virtual Result<http::CallPtr> Open(const Context& ctx, const http::RequestHead& request,
                                     bool has_body) = 0;
  // A whole request with its body, up to the head of the response. `seen` is told of each call
  // that it goes out on.
  virtual Result<http::Response> Do(const Context& ctx, http::RequestHead request, ByteView body,
                                    const http::CallSeen& seen) = 0;
  // Later requests get new connections; those under way are left to finish.
  virtual void CloseIdleConnections() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// An HTTP/1.1 client for an `alpn` of just "http/1.1", else an HTTP/2 one that speaks HTTP/2 at
// once on what `dial` gives.
TransportPtr NewTransport(WrapDial dial, const std::vector<std::string>& alpn);
// HTTP/3 over what `dial` gives, one QUIC connection at a time, dialled again once it has ended
// or the server is going away.
TransportPtr NewHttp3Transport(QuicDial dial);

using TransportMaker = std::function<TransportPtr()>;
class ReuseManager;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `download` carries the downloads when the settings split them off, else `upload` does. Each
  // maker is called once, or, under the reuse settings, whenever its manager needs a transport.
  static Result<std::shared_ptr<Client>> New(const Config& config, TransportMaker upload,
                                             TransportMaker download = nullptr,
                                             bool reality = false);
  ~Client();

  // Returns once the first request is sent; a refusal fails the first read. A connection whose
  // requests a server going away refused unseen goes once more, on new requests.
  Result<StreamPtr> Dial(const Context& ctx);
  void Close();

  const std::string& mode() const { return mode_; }

 private:
  Client() = default;
  Result<StreamPtr> Open(const Context& ctx);
  Result<StreamPtr> DialStreamOne(const Context& ctx, TransportPtr upload);
  Result<StreamPtr> DialSplit(const Context& ctx, bool packets, TransportPtr upload,
                              TransportPtr download);

  Config config_;
  std::string mode_;
  Range max_each_post_bytes_, min_posts_interval_ms_;
  std::function<std::string()> session_id_;
  // Without reuse settings, one transport each.
  TransportPtr upload_, download_;
  std::shared_ptr<ReuseManager> upload_reuse_, download_reuse_;
  CancelSource lifetime_;
};

}  // namespace kestrune::xhttp
