#include "core/Corvane/transport/gost/websocket.h"

#include "core/Corvane/transport/carrier/websocket.h"
#include "core/Corvane/transport/gost/mux_conn.h"

namespace kestrune::gost {

std::string CanonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return canonical;
}

Result<StreamPtr> NewGostWebsocket(const Context& ctx, StreamPtr conn,
                                   const WebsocketOption& option) {
  carrier::WebsocketConfig websocket{.host = option.host, .path = option.path};
  for (const auto& [name, value] : option.headers) {
    websocket.headers.Add(CanonicalHeaderName(name), value);
  }
  if (std::optional<carrier::TLSConfig> tls = option.tls) {
    tls->host = websocket.HostHeader();
    tls->next_protos = {"http/1.1"};
    conn = TRY(carrier::StreamTLSConn(ctx, std::move(conn), *tls));
  }
  conn = TRY(carrier::StreamWebsocketConn(ctx, std::move(conn), std::move(websocket)));
  if (!option.mux) return conn;
  return NewMuxConn(std::move(conn));
}

}  // namespace kestrune::gost
