// HTTP/2 over any stream, from the connection preface on, as client or as server. Each request is a
// Stream: its bodies, both ways at once. The session's own contract is that of mux::Session.
#pragma once

#include "core/wire/http/message.h"
#include "core/wire/mux/session.h"

struct nghttp2_session;

namespace kestrune::http {

// What a client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The peer has not looked at the request, so it may be sent again on another session.
inline constexpr ErrorCode kErrStreamRefused{"http2: stream refused"};

struct Http2Options {
  mux::Liveness liveness;
  // For peers that close a tunnel with a reset: NO_ERROR and CANCEL read as the stream's end.
  bool reset_is_end = false;
};

class Http2Session;

// CloseWrite ends the outgoing body, and so does Close: use Reset for a body that is incomplete.
class Http2Stream final : public mux::SessionStream {
 public:
  using SessionStream::SessionStream;

  // Client: waits, under the read deadline, for the final response. Writing need not wait for it.
  Result<ResponseHead> ReadResponse();

  // Server: the request, and the answer, which goes before any Write.
  const RequestHead& request() const;
  Status WriteResponse(const ResponseHead& response, bool has_body = true);

  // Ends the outgoing body.
  Status WriteTrailers(Headers trailers);
  // Complete once Read has given the end.
  Headers Trailers() const;

  // Aborts both directions and closes the stream.
  void Reset();

 private:
  Http2Session& session() const;
};
using Http2StreamPtr = std::shared_ptr<Http2Stream>;

class Http2Session final : public mux::Session {
 public:
  static std::shared_ptr<Http2Session> NewClient(StreamPtr carrier, Http2Options options = {});
  static std::shared_ptr<Http2Session> NewServer(StreamPtr carrier, Http2Options options = {});
  ~Http2Session() override;

  // Never waits. Fields that only HTTP/1 has are left out; CONNECT sends no scheme and no path.
  Result<Http2StreamPtr> OpenRequest(const RequestHead& request, bool has_body = true);
  Result<Http2StreamPtr> AcceptRequest();

 private:
  friend class Http2Stream;
  struct Exchange;
  struct Callbacks;

  Http2Session(StreamPtr carrier, bool client, const Http2Options& options);

  Status Receive(BufferedConn& carrier) override;
  size_t SendData(mux::StreamState& stream, ByteView data) override;
  bool SendEnd(mux::StreamState& stream) override;
  void OnConsumed(mux::StreamState& stream, size_t count) override;
  void OnReleased(size_t count) override;
  void OnClosed(mux::StreamState& stream) override;
  void OnAborted(mux::StreamState& stream) override;
  void OnAbandoned(mux::StreamState& stream) override;
  bool SendPing() override;
  void SendFarewell() override;
  bool HasRoomForStream() const override;
  StreamPtr Wrap(mux::StreamStatePtr state) override;

  Exchange* FindExchange(int32_t id) const;
  void HoldHead(Exchange& exchange, size_t size);
  void SendReset(int32_t id, uint32_t code);
  void SendQueuedFrames();
  void Flush();

  const bool client_;
  const bool reset_is_end_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<Exchange> arriving_;  // the request whose head is being read
  size_t heads_held_ = 0;          // a server's, of the requests that the library has not closed
  std::vector<int32_t> finished_;  // to forget once the library is left
};
using Http2SessionPtr = std::shared_ptr<Http2Session>;

}  // namespace kestrune::http
