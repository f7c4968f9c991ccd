// The two ends of mKCP over UDP: a dialled conversation on a socket of its own, and a listener that
// gives out one conversation per peer address and conversation id.
#pragma once

#include <deque>
#include <map>

#include "core/Corvane/transport/mkcp/conn.h"

namespace kestrune::mkcp {

// Owns the socket: the conversation's end closes it, which ends its reader.
Result<ConnPtr> Dial(PacketStreamPtr socket, NetAddr remote, const Config& config,
                     Conn::Clock clock = nullptr);

class Listener final : public StreamListener, public std::enable_shared_from_this<Listener> {
 public:
  // Reads the socket until either is closed. The socket is the caller's on failure. The
  // conversations' timers read `clock`, as Conn's do.
  static Result<std::shared_ptr<Listener>> Listen(PacketStreamPtr socket, const Config& config,
                                                  Conn::Clock clock = nullptr);
  ~Listener() override;

  Result<StreamPtr> Accept() override;
  // Ends every conversation and closes the socket.
  void Close() override;
  NetAddr Addr() const override { return socket_->LocalAddr(); }

  struct PassKey {};
  Listener(PassKey, PacketStreamPtr socket, const Config& config, PacketReader reader,
           Conn::Clock clock)
      : socket_(std::move(socket)),
        config_(config),
        clock_(std::move(clock)),
        reader_(std::move(reader)) {}

 private:
  void Receive(Packet packet);
  void Forget(const std::string& key, const Conn* conn);

  const PacketStreamPtr socket_;
  const Config config_;
  const Conn::Clock clock_;
  PacketReader reader_;  // the read loop's alone
  std::mutex mutex_;
  std::map<std::string, ConnPtr> sessions_;
  std::deque<ConnPtr> backlog_;
  bool closed_ = false;
  Condition acceptable_;
  TaskGroup tasks_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace kestrune::mkcp
