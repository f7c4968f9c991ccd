#include "core/wire/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include "base/text.h"

namespace kestrune::http {
namespace {

// Each stream's window bounds what it may buffer. A client gives the connection's back on arrival,
// so that one slow reader does not hold up the others. A server, whose streams' windows are small
// beside the connection's, gives it back as its streams let go of what they hold: a peer could
// otherwise make it hold a stream's window on each stream that it may open, with bodies that the
// handlers refusing them never read.
constexpr uint32_t kClientStreamWindow = 4 << 20;
constexpr uint32_t kServerStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
constexpr uint32_t kMaxServerStreams = 250;
constexpr size_t kMaxSendStep = 64 << 10;
// What a server's requests under way may hold of heads and trailers together, which a stranger
// could otherwise fill to the most on every stream for a few bytes each: some 4 KiB a stream, or a
// few heads as large as one may be.
constexpr size_t kMaxHeadsHeld = 4 * kMaxHeadSize;
constexpr size_t kFieldOverhead = 32;

// A header block in the library's form.
class FieldList {
 public:
  void Add(std::string name, std::string_view value) {
    fields_.push_back({std::move(name), std::string(value)});
  }

  void AddAll(const Headers& headers) {
    for (const auto& [written_name, value] : headers) {
      std::string name = ToLower(written_name);
      const bool only_http1 = name == "connection" || name == "keep-alive" || name == "host" ||
                              name == "proxy-connection" || name == "transfer-encoding" ||
                              name == "upgrade" || (name == "te" && value != "trailers");
      if (!only_http1) Add(std::move(name), value);
    }
  }

  // Valid while the list is unchanged.
  std::vector<nghttp2_nv> View() {
    std::vector<nghttp2_nv> view;
    for (auto& [name, value] : fields_) {
      view.push_back({reinterpret_cast<uint8_t*>(name.data()),
                      reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(), 0});
    }
    return view;
  }

 private:
  std::vector<Headers::Field> fields_;
};

Failure LibraryFailure(int code) { return Fail("http2: {}", nghttp2_strerror(code)); }

}  // namespace

struct Http2Session::Exchange final : mux::StreamState {
  RequestHead request;
  ResponseHead response;
  Headers trailers;
  size_t head_size = 0;   // with the trailers
  size_t head_held = 0;   // of it, what the session's heads_held_ counts
  bool has_head = false;  // the request, or the final response

  bool sent_head = false;
  bool tunnel = false;  // a CONNECT
  // By the user of the session, who may have acted on it.
  bool taken = false;
  ByteView offered;  // only during SendData
  bool ending = false;
  Headers outgoing_trailers;

  static Exchange& Of(mux::StreamState& state) { return static_cast<Exchange&>(state); }

  void AddField(std::string_view name, std::string_view value, bool client) {
    if (has_head) {
      trailers.Add(CanonicalName(name), std::string(value));
    } else if (name == ":status") {
      response = {.status = ParseInt(value).value_or(0), .version = Version::kHttp2};
    } else if (client) {
      response.headers.Add(CanonicalName(name), std::string(value));
    } else if (name == ":method") {
      request.method = value;
    } else if (name == ":scheme") {
      request.scheme = value;
    } else if (name == ":path") {
      request.target = value;
    } else if (name == ":authority" || name == "host") {
      if (request.host.empty()) request.host = value;
    } else {
      request.headers.Add(CanonicalName(name), std::string(value));
    }
  }
};

// The library calls these with the session's lock held.
struct Http2Session::Callbacks {
  static Http2Session& Self(void* user) { return *static_cast<Http2Session*>(user); }

  static const nghttp2_session_callbacks* Table() {
    static const nghttp2_session_callbacks* const table = [] {
      nghttp2_session_callbacks* callbacks = nullptr;
      if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
      nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
      return callbacks;
    }();
    return table;
  }

  static bool IsRequest(const nghttp2_frame& frame) {
    return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (!IsRequest(*frame)) return 0;
    auto exchange = std::make_shared<Exchange>();
    exchange->id = frame->hd.stream_id;
    exchange->request.version = Version::kHttp2;
    Self(user).arriving_ = std::move(exchange);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                      void* user) {
    Http2Session& self = Self(user);
    Exchange* exchange =
        IsRequest(*frame) ? self.arriving_.get() : self.FindExchange(frame->hd.stream_id);
    if (exchange == nullptr) return 0;
    const size_t size = name_size + value_size + kFieldOverhead;
    exchange->head_size += size;
    if (exchange->head_size > kMaxHeadSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!self.client_) {
      // A request's head counts once it has come whole, and its trailers as they come.
      const bool trailer = exchange->has_head;
      if (self.heads_held_ + (trailer ? size : exchange->head_size) > kMaxHeadsHeld) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (trailer) self.HoldHead(*exchange, size);
    }
    exchange->AddField(AsText({name, name_size}), AsText({value, value_size}), self.client_);
    return 0;
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& self = Self(user);
    const int32_t id = frame->hd.stream_id;
    const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (IsRequest(*frame)) {
      Exchange& arrived = *self.arriving_;
      arrived.has_head = true;
      if (arrived.request.method == "CONNECT") {
        arrived.request.target = arrived.request.host;
        arrived.tunnel = true;
      }
      if (!self.AddIncoming(std::move(self.arriving_))) {
        return nghttp2_submit_rst_stream(session, 0, id, NGHTTP2_REFUSED_STREAM);
      }
      self.HoldHead(arrived, arrived.head_size);
    }
    Exchange* exchange = self.FindExchange(id);
    if (exchange == nullptr) return 0;
    if (!exchange->has_head && exchange->response.status >= 200) {
      exchange->has_head = true;
      exchange->readable.NotifyAll();
    }
    if (ends) self.EndInput(*exchange, kErrEof);
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t size,
                    void* user) {
    Http2Session& self = Self(user);
    bool kept = false;
    if (Exchange* exchange = self.FindExchange(id)) {
      if (exchange->closed) self.SendReset(id, self.client_ ? NGHTTP2_CANCEL : NGHTTP2_NO_ERROR);
      kept = self.Deliver(*exchange, {data, size});
    }
    return kept && !self.client_ ? 0 : nghttp2_session_consume_connection(session, size);
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Http2Session& self = Self(user);
    Exchange* exchange = self.FindExchange(id);
    if (exchange == nullptr) return 0;
    const Error reset = code == NGHTTP2_REFUSED_STREAM
                            ? Error(kErrStreamRefused)
                            : Error(kErrConnectionReset, fmt::format("http2: stream reset: {}",
                                                                     nghttp2_http2_strerror(code)));
    const bool orderly = self.reset_is_end_ && (code == NGHTTP2_NO_ERROR || code == NGHTTP2_CANCEL);
    self.EndInput(*exchange, orderly ? kErrEof : reset);
    self.EndOutput(*exchange, reset);
    self.heads_held_ -= std::exchange(exchange->head_held, 0);
    self.finished_.push_back(id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* to, size_t room,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Exchange* exchange = Self(user).FindExchange(id);
    if (exchange == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!exchange->offered.empty()) {
      const size_t count = CopyBytes({to, room}, exchange->offered);
      exchange->offered = exchange->offered.subspan(count);
      return count;
    }
    if (!exchange->ending) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!exchange->outgoing_trailers.empty()) {
      FieldList fields;
      fields.AddAll(exchange->outgoing_trailers);
      const std::vector<nghttp2_nv> view = fields.View();
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      return nghttp2_submit_trailer(session, id, view.data(), view.size());
    }
    return 0;
  }

  static constexpr nghttp2_data_provider kBody{{}, ReadBody};
};

Http2Session::Http2Session(StreamPtr carrier, bool client, const Http2Options& options)
    : Session(std::move(carrier), options.liveness),
      client_(client),
      reset_is_end_(options.reset_is_end) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);
  const auto create = client ? nghttp2_session_client_new2 : nghttp2_session_server_new2;
  const int created = create(&session_, Callbacks::Table(), this, option);
  nghttp2_option_del(option);
  if (created != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      client ? nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}
             : nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxServerStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, client ? kClientStreamWindow : kServerStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeadSize}};
  nghttp2_submit_settings(session_, 0, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, 0, 0, kConnectionWindow);
  Flush();
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Http2SessionPtr Http2Session::NewClient(StreamPtr carrier, Http2Options options) {
  return Start(Http2SessionPtr(new Http2Session(std::move(carrier), true, options)));
}

Http2SessionPtr Http2Session::NewServer(StreamPtr carrier, Http2Options options) {
  return Start(Http2SessionPtr(new Http2Session(std::move(carrier), false, options)));
}

Result<Http2StreamPtr> Http2Session::OpenRequest(const RequestHead& request, bool has_body) {
  TRY(request.Validate());
  FieldList fields;
  fields.Add(":authority", request.host);
  fields.Add(":method", request.method);
  if (request.method != "CONNECT") {
    fields.Add(":path", request.target);
    fields.Add(":scheme", request.scheme);
  }
  fields.AddAll(request.headers);
  const std::vector<nghttp2_nv> view = fields.View();

  const std::lock_guard lock(mutex_);
  TRY(CheckOpenable());
  const int32_t id = nghttp2_submit_request(session_, nullptr, view.data(), view.size(),
                                            has_body ? &Callbacks::kBody : nullptr, nullptr);
  if (id < 0) return LibraryFailure(id);
  auto exchange = std::make_shared<Exchange>();
  exchange->id = id;
  exchange->response.status = 0;
  exchange->sent_head = true;
  exchange->tunnel = request.method == "CONNECT";
  exchange->ending = !has_body;
  if (!has_body) exchange->output_end = kErrBrokenPipe;
  StreamPtr stream = AddOpened(std::move(exchange));
  Flush();
  return std::static_pointer_cast<Http2Stream>(std::move(stream));
}

Result<Http2StreamPtr> Http2Session::AcceptRequest() {
  StreamPtr stream = TRY(AcceptStream());
  return std::static_pointer_cast<Http2Stream>(std::move(stream));
}

StreamPtr Http2Session::Wrap(mux::StreamStatePtr state) {
  Exchange::Of(*state).taken = true;
  return std::make_shared<Http2Stream>(shared_from_this(), std::move(state));
}

void Http2Session::HoldHead(Exchange& exchange, size_t size) {
  exchange.head_held += size;
  heads_held_ += size;
}

Http2Session::Exchange* Http2Session::FindExchange(int32_t id) const {
  return static_cast<Exchange*>(Find(id));
}

Status Http2Session::Receive(BufferedConn& carrier) {
  TRY(carrier.Peek(1));
  const ByteView input = carrier.PeekBuffered();
  const std::lock_guard lock(mutex_);
  const ssize_t taken = nghttp2_session_mem_recv(session_, input.data(), input.size());
  carrier.Discard(input.size());
  if (taken < 0) return LibraryFailure(taken);
  Flush();
  WakeWriters();
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    return Fail(Error(kErrConnectionReset, "http2: the connection was shut down"));
  }
  return {};
}

void Http2Session::SendQueuedFrames() {
  const uint8_t* data = nullptr;
  for (ssize_t size; (size = nghttp2_session_mem_send(session_, &data)) > 0;) {
    Send({{data, size_t(size)}});
  }
}

void Http2Session::Flush() {
  SendQueuedFrames();
  // Forgetting the last stream may end the session, which calls the library again.
  for (const int32_t id : std::exchange(finished_, {})) Forget(id);
}

size_t Http2Session::SendData(mux::StreamState& stream, ByteView data) {
  Exchange& exchange = Exchange::Of(stream);
  const size_t offered = std::min(data.size(), kMaxSendStep);
  exchange.offered = data.first(offered);
  nghttp2_session_resume_data(session_, exchange.id);
  Flush();
  return offered - std::exchange(exchange.offered, {}).size();
}

bool Http2Session::SendEnd(mux::StreamState& stream) {
  Exchange::Of(stream).ending = true;
  nghttp2_session_resume_data(session_, stream.id);
  Flush();
  return true;
}

void Http2Session::OnConsumed(mux::StreamState& stream, size_t count) {
  nghttp2_session_consume_stream(session_, stream.id, count);
  Flush();
}

void Http2Session::OnReleased(size_t count) {
  if (client_) return;
  nghttp2_session_consume_connection(session_, count);
  SendQueuedFrames();
}

void Http2Session::OnClosed(mux::StreamState& stream) {
  Exchange& exchange = Exchange::Of(stream);
  const bool gave_up = client_ && exchange.ending && !exchange.input_end;
  if (!exchange.sent_head || gave_up) return OnAbandoned(stream);
  // A reset right behind the data could make the peer drop it, so the peer may end first.
  Linger(exchange.id);
  SendEnd(exchange);
}

// A tunnel's reset tells of a broken connection beneath it; neither code is one that a peer may
// take for a tunnel's close.
void Http2Session::OnAborted(mux::StreamState& stream) {
  SendReset(stream.id,
            Exchange::Of(stream).tunnel ? NGHTTP2_CONNECT_ERROR : NGHTTP2_INTERNAL_ERROR);
  Flush();
}

void Http2Session::OnAbandoned(mux::StreamState& stream) {
  // A server that has said all it had to say only declines the rest of the request, and one that
  // never took the request, as when it stops taking them, has not looked at it: its client may
  // send it again.
  const bool answered = !client_ && nghttp2_session_get_stream_local_close(session_, stream.id) > 0;
  const bool unseen = !client_ && !Exchange::Of(stream).taken;
  SendReset(stream.id, unseen     ? NGHTTP2_REFUSED_STREAM
                       : answered ? NGHTTP2_NO_ERROR
                                  : NGHTTP2_CANCEL);
  Flush();
}

void Http2Session::SendReset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(session_, 0, id, code);
}

bool Http2Session::SendPing() {
  nghttp2_submit_ping(session_, 0, nullptr);
  Flush();
  return true;
}

void Http2Session::SendFarewell() {
  nghttp2_submit_goaway(session_, 0, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  SendQueuedFrames();
}

bool Http2Session::HasRoomForStream() const {
  return nghttp2_session_check_request_allowed(session_) &&
         CountKnownStreams() <
             nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

Http2Session& Http2Stream::session() const { return static_cast<Http2Session&>(*session_); }

Result<ResponseHead> Http2Stream::ReadResponse() {
  auto& exchange = Http2Session::Exchange::Of(*state_);
  std::unique_lock lock(session().mutex_);
  TRY(exchange.read_deadline.Wait(lock, exchange.readable, [&] {
    return exchange.has_head || exchange.closed || exchange.input_end;
  }));
  if (exchange.closed) return Fail(kErrClosed);
  if (exchange.has_head) return exchange.response;
  return Fail(exchange.input_end->Is(kErrEof) ? kErrUnexpectedEof : *exchange.input_end);
}

const RequestHead& Http2Stream::request() const {
  return Http2Session::Exchange::Of(*state_).request;
}

Status Http2Stream::WriteResponse(const ResponseHead& response, bool has_body) {
  TRY(response.Validate());
  FieldList fields;
  fields.Add(":status", std::to_string(response.status));
  fields.AddAll(response.headers);
  const std::vector<nghttp2_nv> view = fields.View();

  auto& exchange = Http2Session::Exchange::Of(*state_);
  const std::lock_guard lock(session().mutex_);
  if (exchange.closed) return Fail(kErrClosed);
  if (exchange.output_end) return Fail(*exchange.output_end);
  if (std::exchange(exchange.sent_head, true)) return Fail("http2: response already sent");
  const int submitted =
      nghttp2_submit_response(session().session_, exchange.id, view.data(), view.size(),
                              has_body ? &Http2Session::Callbacks::kBody : nullptr);
  if (submitted != 0) return LibraryFailure(submitted);
  if (!has_body) session().EndOutput(exchange, kErrBrokenPipe);
  session().Flush();
  return {};
}

Status Http2Stream::WriteTrailers(Headers trailers) {
  TRY(trailers.Validate());
  {
    const std::lock_guard lock(session().mutex_);
    Http2Session::Exchange::Of(*state_).outgoing_trailers = std::move(trailers);
  }
  return CloseWrite();
}

Headers Http2Stream::Trailers() const {
  const std::lock_guard lock(session().mutex_);
  return Http2Session::Exchange::Of(*state_).trailers;
}

void Http2Stream::Reset() {
  {
    const std::lock_guard lock(session().mutex_);
    if (session().Find(state_->id) != nullptr) {
      session().SendReset(state_->id, session().client_ ? NGHTTP2_CANCEL : NGHTTP2_INTERNAL_ERROR);
      session().Flush();
    }
  }
  Close();
}

}  // namespace kestrune::http
