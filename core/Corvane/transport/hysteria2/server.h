// The Hysteria 2 side of a server's QUIC connections. To anyone who has not logged in, a
// connection is an ordinary HTTP/3 site: every request but a good login goes to the masquerade.
// After a login its proxy streams and datagrams are taken from HTTP/3 and handed on.
#pragma once

#include <functional>
#include <optional>

#include "core/runtime/stream.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::hysteria2 {

// One datagram of a client's UDP session, and the way back to it.
struct ServerDatagram {
  std::string user;
  // The same for every datagram of a session, and for no other session.
  std::string session_key;
  Buffer payload;
  NetAddr destination;
  NetAddr source;  // the client
  NetAddr local;   // where it arrived
  // Sends one reply that appears to come from `from`.
  std::function<Status(ByteView payload, const NetAddr& from)> reply;
};

struct ServerOptions {
  // Bytes per second; 0 for unlimited.
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  bool ignore_client_bandwidth = false;
  bool udp = true;
  size_t udp_mtu = 1197;
  // The user a credential logs in, or nothing.
  std::function<std::optional<std::string>(std::string_view credential)> authenticate;
  // Installs the configured controller where no fixed rate is agreed.
  std::function<void(quic::Connection&)> set_congestion;
  // What strangers see; null answers everything 404.
  http3::Handler masquerade;
  // How long a request's head may take, as on any web server: a stranger may open as many streams
  // as he likes, and one that never finishes its head would otherwise be waited on for good.
  Duration head_timeout = std::chrono::seconds(30);
  // How long a connection that has not logged in is kept with no request under way. QUIC's
  // keep-alives would otherwise let a stranger hold it, and what it holds, for good.
  Duration login_timeout = std::chrono::seconds(30);
  // Each proxy stream, after the server has told the client it is open. Runs in the stream's own
  // task and owns the stream.
  std::function<void(const std::string& user, StreamPtr stream, const NetAddr& destination)>
      on_stream;
  // Never waits.
  std::function<void(ServerDatagram datagram)> on_datagram;
};

// Serves one connection until it ends.
void ServeConnection(const quic::ConnectionPtr& connection, const ServerOptions& options);

// Serves each connection of the listener in a task of its own until the context ends or the
// listener is closed; the connections end with it.
void ServeListener(quic::Listener& listener, const ServerOptions& options, const Context& ctx);

}  // namespace kestrune::hysteria2
