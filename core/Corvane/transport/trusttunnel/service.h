// The TrustTunnel server: it answers the CONNECT requests of authorised users over HTTP/1.1 and
// HTTP/2 inside TLS, and over HTTP/3, and hands each stream to its handlers with the user and the
// destination. To anyone else it is a web server that asks for a proxy password.
//
// A service is shared by the tasks that serve its connections; its handlers run in the request's
// task and own what they are given.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/Corvane/transport/trusttunnel/frames.h"
#include "core/runtime/sync.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/tls/config.h"

namespace kestrune::trusttunnel {

using Users = std::map<std::string, std::string, std::less<>>;

struct ServiceOptions {
  Users users;
  // They return when they are done with what they were given.
  std::function<void(const std::string& user, StreamPtr conn, const NetAddr& destination)>
      on_stream;
  // `carrier` is the stream that the datagrams travel in.
  std::function<void(const std::string& user, PacketStreamPtr packets, const Stream& carrier,
                     const NetAddr& destination)>
      on_packets;
  // Without one, ICMP streams are refused with 501.
  std::function<void(const std::string& user, IcmpConnPtr conn)> on_icmp;
  // For each QUIC connection.
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;
};

// The QUIC settings of the HTTP/3 side, and its TLS, which speaks "h3" alone.
quic::Config ServiceQuicConfig();
tls::ServerConfig ServiceQuicTls(tls::ServerConfig tls);
// The TLS of the TCP side, which offers HTTP/2 and HTTP/1.1 as web servers do, unless it was given
// a list of its own. A client that starts HTTP/2 without asking is served too.
tls::ServerConfig ServiceTcpTls(tls::ServerConfig tls);

class Service {
 public:
  explicit Service(ServiceOptions options);

  // Takes effect for the requests that follow.
  void UpdateUsers(Users users);

  // One TCP connection: its TLS handshake and then its requests, until it or the context ends.
  void ServeConn(const Context& ctx, StreamPtr conn, const tls::ServerConfig& tls) const;
  // Every connection of the listener, until it is closed or the context ends.
  void ServeQuic(const Context& ctx, quic::Listener& listener) const;
  // Returns once no request that came over TCP is being served, or when the context ends. For a
  // shutdown that lets the streams under way finish; it takes no new ones itself.
  void Drain(const Context& ctx) const;

  struct Request;

 private:
  std::optional<std::string> Verify(std::string_view authorization) const;
  void Handle(Request& request) const;

  const ServiceOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Users> users_;
  mutable int serving_ = 0;  // requests over TCP, guarded by mutex_
  mutable Condition served_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace kestrune::trusttunnel
