// The client side of ShadowQUIC: one QUIC connection at a time, made on first use and again once
// it has ended; a stream per TCP connection whose request goes out with no answer awaited; an
// association per UDP conversation; and, where a bandwidth is set, the Brutal negotiation on each
// new connection. Any task may call it.
#pragma once

#include "core/Corvane/transport/shadowquic/congestion.h"
#include "core/Corvane/transport/shadowquic/state.h"
#include "core/Corvane/transport/tuic/types.h"

namespace kestrune::shadowquic {

struct ClientOption {
  tuic::DialFunc dial;
  bool udp_over_stream = false;
  Bandwidth bandwidth;
};

class Client {
 public:
  explicit Client(ClientOption option) : option_(std::move(option)) {}
  ~Client() { (void)Close(); }

  Result<StreamPtr> DialContext(const Context& ctx, const Metadata& metadata);
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, const Metadata& metadata);
  // Final: later calls fail with kErrClosed.
  Status Close();

 private:
  Result<ConnStatePtr> GetConn(const Context& ctx);
  Result<quic::StreamPtr> OpenStream(const Context& ctx, const ConnStatePtr& conn) const;

  const ClientOption option_;
  Mutex mutex_;  // held over a dial, so that concurrent callers share it
  ConnStatePtr conn_;
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace kestrune::shadowquic
