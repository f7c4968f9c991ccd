// The layer-4 mode of MASQUE: each TCP connection is a plain HTTP/3 CONNECT to its destination, on
// one QUIC connection to the service that all of them share. The connection is made at the first
// dial and made again once it has ended or opening a stream on it failed. Any task may call.
#pragma once

#include <functional>

#include "core/runtime/sync.h"
#include "core/wire/http3/client.h"

namespace kestrune::masque {

// Makes the QUIC connection to the service, its TLS and congestion control included.
using DialQuicFn = std::function<Result<quic::ConnectionPtr>(const Context& ctx)>;

class L4Client {
 public:
  // Once `run` has ended, no connection is made any more.
  L4Client(DialQuicFn dial, Context run) : dial_(std::move(dial)), run_(std::move(run)) {}
  ~L4Client() { Close(); }

  // To "host:port". A refusal is "CONNECT rejected with status N".
  Result<StreamPtr> DialContext(const Context& ctx, std::string_view destination);
  // Drops the connection, which ends every stream on it. Later dials make a new one.
  void Close() { CloseConn(nullptr); }

 private:
  Result<std::shared_ptr<http3::Client>> DialConn(const Context& ctx);
  // The given connection, or whichever is held when none is given.
  void CloseConn(const http3::Client* which);

  const DialQuicFn dial_;
  const Context run_;
  Mutex lock_;
  std::shared_ptr<http3::Client> client_;
};

}  // namespace kestrune::masque
