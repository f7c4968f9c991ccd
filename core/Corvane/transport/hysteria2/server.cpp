#include "core/Corvane/transport/hysteria2/server.h"

#include <atomic>
#include <map>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/hysteria2/protocol.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"

namespace kestrune::hysteria2 {
namespace {

// Per connection, beyond this many UDP sessions the reassembly state starts afresh.
constexpr size_t kMaxSessions = 4096;

std::atomic<uint64_t> next_connection_id = 1;

void NotFound(http3::ServerRequest& served) {
  http::ResponseHead head;
  head.status = 404;
  head.headers.Add("Content-Type", "text/plain; charset=utf-8");
  head.headers.Add("X-Content-Type-Options", "nosniff");
  constexpr std::string_view kBody = "404 page not found\n";
  head.headers.Add("Content-Length", std::to_string(kBody.size()));
  if (!http3::Respond(*served.stream, head)) return;
  if (!served.stream->Write(AsBytes(kBody))) return;
  (void)served.stream->CloseWrite();
}

class ConnectionServer : public std::enable_shared_from_this<ConnectionServer> {
 public:
  ConnectionServer(quic::ConnectionPtr connection, const ServerOptions& options)
      : connection_(std::move(connection)), options_(options), id_(next_connection_id++) {}

  void Serve() {
    const auto self = shared_from_this();
    idle_timer_.emplace([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->LetGoIfIdle();
    });
    idle_timer_->Reset(options_.login_timeout);
    (void)http3::Serve(
        connection_, [self](http3::ServerRequest& served) { self->HandleRequest(served); },
        http3::DefaultSettings(),
        [self](uint64_t type, const quic::StreamPtr& stream, ByteView buffered) {
          return self->TakeStream(type, stream, buffered);
        },
        options_.head_timeout);
    idle_timer_->Stop();
    tasks_.Close();
  }

 private:
  bool IsLogin(const http::RequestHead& head) const {
    return head.method == "POST" && head.host == kAuthHost && head.target == kAuthPath;
  }

  void HandleRequest(http3::ServerRequest& served) {
    {
      const std::lock_guard lock(mutex_);
      ++requests_;
    }
    const ScopeExit ended([&] {
      const std::lock_guard lock(mutex_);
      if (--requests_ == 0 && !user_) idle_timer_->Reset(options_.login_timeout);
    });
    const http::RequestHead& head = served.request.head;
    if (IsLogin(head) && Login(head)) return Welcome(served);
    if (options_.masquerade) return options_.masquerade(served);
    NotFound(served);
  }

  bool Login(const http::RequestHead& head) {
    {
      const std::lock_guard lock(mutex_);
      if (user_) return true;
    }
    if (!options_.authenticate) return false;
    const std::optional<std::string> user = options_.authenticate(head.headers.Get(kHeaderAuth));
    if (!user) return false;
    uint64_t client_rx = 0;
    if (const auto parsed = ParseInt<uint64_t>(head.headers.Get(kHeaderRx))) client_rx = *parsed;
    const uint64_t rate =
        options_.ignore_client_bandwidth ? 0 : ServerSendRate(client_rx, options_.send_bps);
    if (rate > 0) {
      connection_->SetCongestionController(tuic::congestion_v2::BrutalSender::New(rate));
    } else if (options_.set_congestion) {
      options_.set_congestion(*connection_);
    }
    const std::lock_guard lock(mutex_);
    if (user_) return true;
    user_ = *user;
    if (options_.udp && options_.on_datagram) {
      tasks_.Spawn([self = shared_from_this()] { self->ReadDatagrams(); });
    }
    return true;
  }

  void Welcome(http3::ServerRequest& served) {
    http::ResponseHead head;
    head.status = kStatusAuthOk;
    head.headers.Add(std::string(kHeaderUdp), options_.udp ? "true" : "false");
    head.headers.Add(std::string(kHeaderRx),
                     options_.ignore_client_bandwidth ? "auto" : std::to_string(options_.recv_bps));
    head.headers.Add(std::string(kHeaderPadding), Padding(256, 2048));
    head.headers.Add("Content-Length", "0");
    if (!http3::Respond(*served.stream, head)) return;
    (void)served.stream->CloseWrite();
  }

  // A stranger's connection with no request under way, the same as a web site's idle visitor.
  void LetGoIfIdle() {
    {
      const std::lock_guard lock(mutex_);
      if (user_ || requests_ > 0) return;
    }
    connection_->CloseWithError(kCloseNoError, "");
  }

  std::optional<std::string> User() {
    const std::lock_guard lock(mutex_);
    return user_;
  }

  bool TakeStream(uint64_t type, const quic::StreamPtr& stream, ByteView buffered) {
    if (type != kTcpRequestType) return false;
    const std::optional<std::string> user = User();
    if (!user) return false;
    const auto conn = std::make_shared<BufferedConn>(stream, buffered);
    const Result<NetAddr> destination = [&]() -> Result<NetAddr> {
      TRY(ReadVarint(*conn));
      const std::string address = TRY(ReadTcpRequest(*conn));
      return NetAddr::Parse(address);
    }();
    if (!destination) {
      conn->Close();
      return true;
    }
    // The answer goes first, before whatever the target sends; a target that can't be reached
    // ends the stream instead.
    if (!conn->Write(EncodeTcpResponse({.ok = true, .message = "Connected"}))) {
      conn->Close();
      return true;
    }
    if (options_.on_stream) {
      options_.on_stream(*user, conn, *destination);
    } else {
      conn->Close();
    }
    return true;
  }

  void ReadDatagrams() {
    const std::string user = *User();
    const NetAddr source = connection_->RemoteAddr();
    const NetAddr local = connection_->LocalAddr();
    // The sessions whose packets are being joined, which share one budget.
    const auto budget = std::make_shared<ReassemblyBudget>(kReassemblyLimit);
    std::map<uint32_t, Defragger> sessions;
    TimePoint last_sweep;
    const std::weak_ptr<quic::Connection> weak = connection_;
    const size_t mtu = options_.udp_mtu;
    for (;;) {
      Result<Buffer> datagram = connection_->ReceiveDatagram(tasks_.context());
      if (!datagram) return;
      const Result<UdpMessage> message = UdpMessage::Parse(*datagram);
      if (!message) continue;
      const TimePoint now = Now();
      if (now - last_sweep >= std::chrono::seconds(1)) {
        last_sweep = now;
        for (auto session = sessions.begin(); session != sessions.end();) {
          session = session->second.Expire(now) ? sessions.erase(session) : std::next(session);
        }
      }
      if (sessions.size() >= kMaxSessions && !sessions.contains(message->session_id)) {
        sessions.clear();
      }
      std::optional<Defragger::Whole> whole =
          sessions.try_emplace(message->session_id, budget).first->second.Feed(*message, now);
      if (!whole) continue;
      const Result<NetAddr> destination = NetAddr::Parse(whole->address);
      if (!destination) continue;
      const uint32_t session_id = message->session_id;
      options_.on_datagram(ServerDatagram{
          .user = user,
          .session_key = fmt::format("{}:{}", id_, session_id),
          .payload = whole->payload.empty() ? Buffer::CopyOf(message->payload)
                                            : Buffer::CopyOf(whole->payload),
          .destination = *destination,
          .source = source,
          .local = local,
          .reply = [weak, session_id, mtu](ByteView payload, const NetAddr& from) -> Status {
            const std::shared_ptr<quic::Connection> connection = weak.lock();
            if (!connection) return Fail(kErrClosed);
            return SendUdpMessage(
                *connection,
                {.session_id = session_id, .address = from.ToString(), .payload = payload}, mtu);
          }});
    }
  }

  const quic::ConnectionPtr connection_;
  const ServerOptions& options_;
  const uint64_t id_;
  std::mutex mutex_;
  std::optional<std::string> user_;
  // Requests being answered while no one has logged in; the idle timer runs while there are none.
  size_t requests_ = 0;
  std::optional<Timer> idle_timer_;
  TaskGroup tasks_{connection_->context()};
};

}  // namespace

void ServeConnection(const quic::ConnectionPtr& connection, const ServerOptions& options) {
  std::make_shared<ConnectionServer>(connection, options)->Serve();
}

void ServeListener(quic::Listener& listener, const ServerOptions& options, const Context& ctx) {
  TaskGroup tasks(ctx);
  while (Result<quic::ConnectionPtr> connection = listener.Accept(tasks.context())) {
    tasks.Spawn([connection = *connection, &options] { ServeConnection(connection, options); });
  }
  tasks.Close();
}

}  // namespace kestrune::hysteria2
