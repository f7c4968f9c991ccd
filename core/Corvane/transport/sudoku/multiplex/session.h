// Many streams over one handshaken Sudoku connection. A frame is a type (open, data, close, reset),
// a 4-byte stream id, a 4-byte length and the payload; an open frame carries what the accepting
// side hands to its user with the stream. There is no flow control: a stream whose unread input
// would pass 4 MiB is reset. After 15 s without a frame sent, an empty one to stream 0 goes out.
// The client opens; the server accepts.
#pragma once

#include "core/runtime/context.h"
#include "core/wire/mux/session.h"

namespace kestrune::sudoku {

inline constexpr size_t kMuxMaxPayload = 0x40000;
inline constexpr size_t kMuxMaxData = 0x20000;
inline constexpr size_t kMuxMaxQueued = 4 << 20;

class MuxSession : public mux::Session {
 public:
  static std::shared_ptr<MuxSession> NewClient(StreamPtr carrier);
  static std::shared_ptr<MuxSession> NewServer(StreamPtr carrier);

  Result<StreamPtr> OpenStreamWith(ByteView payload);
  // What the stream's open frame carried, for a stream that AcceptStream gave.
  static ByteView OpenPayload(const Stream& stream);

  MuxSession(StreamPtr carrier, bool client);

 private:
  Status Receive(BufferedConn& carrier) override;
  size_t SendData(mux::StreamState& stream, ByteView data) override;
  bool SendEnd(mux::StreamState& stream) override;
  void OnConsumed(mux::StreamState& stream, size_t count) override;
  void OnClosed(mux::StreamState& stream) override;
  void OnAborted(mux::StreamState& stream) override;
  StreamPtr Wrap(mux::StreamStatePtr state) override;

  static std::shared_ptr<MuxSession> KeepAlive(std::shared_ptr<MuxSession> session);
  void Handle(uint8_t type, uint32_t id, ByteView payload);
  void SendFrame(uint8_t type, uint32_t id, ByteView payload = {});
  void SendReset(uint32_t id, std::string_view reason);

  const bool client_;
  uint32_t next_id_ = 0;
  TimePoint last_sent_ = Now();
  CancelSource ended_;  // cancelled as the session goes
};

}  // namespace kestrune::sudoku
