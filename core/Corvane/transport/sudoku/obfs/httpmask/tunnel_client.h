// The client's side of the HTTP tunnel. In the "stream" and "poll" modes one request opens a
// session, a long GET carries the downlink, and batched POSTs carry the uplink, each on whatever
// HTTP/1.1 or HTTP/2 connection the client has, so that the tunnel passes through an ordinary
// reverse proxy; in the "ws" mode one WebSocket carries it. A TunnelClient keeps its HTTP
// connections for the tunnels it dials; any task may call it.
#pragma once

#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "core/runtime/stream.h"
#include "core/wire/tls/config.h"

namespace kestrune::http {
class Client;
}

namespace kestrune::sudoku {

class PreconnectDialer;

struct TunnelDialOptions {
  std::string mode;  // "stream", "poll", "ws" or "auto"
  bool tls = false;
  // A host, or host:port, in place of the server's in URLs, the Host field and the server name.
  std::string host_override;
  std::string path_root;
  std::string auth_key;   // blank sends no tokens
  std::string multiplex;  // "on" asks for one more prepared socket
  std::function<Result<StreamPtr>(const Context&, const NetAddr&)> dial;
  // The server name and protocols are filled in.
  tls::ClientConfig tls_config;
  // How long the server has to start its answer to each request.
  Duration head_timeout = 20s;
};

class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> New(std::string_view server_address,
                                                   TunnelDialOptions options);
  ~TunnelClient();

  // A byte stream to the server's end of a new session, over this client's connections. "auto"
  // tries "stream" for 3 s, then "poll"; "ws" needs a connection of its own and is refused. With
  // `early`, its hello goes with the opening request, and the server's answer to it comes back to
  // it.
  Result<StreamPtr> Dial(const Context& ctx, ClientEarlyHandshake* early = nullptr);
  // The same, and "ws" too, over connections made for this one tunnel alone.
  static Result<StreamPtr> DialOnce(const Context& ctx, std::string_view server_address,
                                    TunnelDialOptions options,
                                    ClientEarlyHandshake* early = nullptr);
  // Drops the kept connections and the prepared sockets; tunnels under way go on.
  void CloseIdleConnections();

  struct Target {
    std::string scheme;
    std::string url_host;
    std::string header_host;
    NetAddr dial_addr;
    std::string server_name;
  };

 private:
  TunnelClient(TunnelDialOptions options, Target target);
  Result<StreamPtr> DialSession(const Context& ctx, ClientEarlyHandshake* early);
  Result<StreamPtr> DialMode(const Context& ctx, const std::string& mode,
                             ClientEarlyHandshake* early);
  Result<StreamPtr> DialWebSocket(const Context& ctx, ClientEarlyHandshake* early);

  const TunnelDialOptions options_;
  const Target target_;
  std::shared_ptr<PreconnectDialer> preconnect_;
  std::shared_ptr<http::Client> http_;
};

Result<TunnelClient::Target> NormalizeDialTarget(std::string_view server_address, bool tls,
                                                 std::string_view host_override);

}  // namespace kestrune::sudoku
