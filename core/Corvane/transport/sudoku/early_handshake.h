// The handshake folded into the HTTP tunnel's first exchange: the client's hello travels in its
// opening request and the server's in the answer, encoded as they would be on the wire but written
// to memory. Once the tunnel is up, both ends put the record layer on it already keyed for the
// session. A server that gives no early answer leaves the client to shake hands inside the tunnel.
#pragma once

#include "core/Corvane/transport/sudoku/config.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"

namespace kestrune::sudoku {

// One dial's state. It belongs to that dial.
class EarlyClientState final : public ClientEarlyHandshake {
 public:
  static Result<std::shared_ptr<EarlyClientState>> New(const ProtocolConfig& config);

  ByteView RequestPayload() const override { return request_; }
  Status Renew() override;
  Status HandleResponse(ByteView payload) override;
  bool Ready() const override { return ready_; }
  Result<StreamPtr> WrapConn(StreamPtr tunnel) override;

 private:
  ProtocolConfig config_;
  TablePtr table_;
  std::string seed_;
  std::array<uint8_t, 16> nonce_{};
  crypto::Secret private_key_;
  Bytes request_;
  crypto::Secret client_to_server_, server_to_client_;
  bool ready_ = false;
};

// The server's answer to an early hello, decoded with the first of the tables that understands it.
Result<PreparedEarlyHandshake> PrepareEarlyServer(const ProtocolConfig& config, ByteView payload);

}  // namespace kestrune::sudoku
