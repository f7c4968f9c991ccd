// The server's side of the HTTP tunnel. Each accepted connection passes through HandleConn first:
// a tunnel request is answered here, and the sessions of the "stream" and "poll" modes, whose two
// directions arrive on many connections, are joined into one stream for the Sudoku handshake; any
// other connection is handed back with every byte it sent still to be read.
//
// Any task may call HandleConn; sessions live until closed, ended both ways, or idle too long.
#pragma once

#include <map>
#include <mutex>

#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/task_group.h"

namespace kestrune::sudoku {

struct TunnelServerOptions {
  std::string mode;  // "stream", "poll", "ws" or "auto"
  std::string path_root;
  std::string key;
  // Hand refused requests back, marked, rather than answering them.
  bool pass_through_on_reject = false;
  Duration pull_timeout = 10s;
  // How long a push's body has to arrive, and then to go into the session.
  Duration push_timeout = 30s;
  // How long each write of a pull's answer has to be taken by the client.
  Duration write_timeout = 30s;
  Duration session_ttl = 120s;
  PrepareEarlyHandshake prepare_early;
};

enum class HandleResult { kPassThrough, kTunnel, kDone };

struct Handled {
  HandleResult result = HandleResult::kDone;
  // kPassThrough: the connection with what was read of it still to come; kTunnel: the tunnel.
  StreamPtr conn;
  bool rejected = false;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions options);
  explicit TunnelServer(TunnelServerOptions options);
  ~TunnelServer();

  // Fails only when nothing at all arrived.
  Result<Handled> HandleConn(const StreamPtr& conn);

  size_t SessionCount() const;

 private:
  struct Request;
  struct Session {
    Session(HalfPipePtr pipe_end, const Context& reapers)
        : conn(std::move(pipe_end)), gone(reapers) {}

    HalfPipePtr conn;  // our end of the session's pipe
    TimePoint last_active = Now();
    bool uplink_closed = false;
    bool downlink_closed = false;
    // Cancelled once the session has left the table, so that its reaper waits no longer.
    CancelSource gone;
  };

  Handled Refuse(const BufferedConnPtr& conn, int status);
  Handled Answer(const BufferedConnPtr& conn, int status);
  Handled ServeSessions(const BufferedConnPtr& conn, const Request& request, std::string_view mode);
  Handled Authorize(const BufferedConnPtr& conn, const Request& request);
  // A refusal of the early handshake, with the request's header still to be read.
  Handled RefuseEarly(const BufferedConnPtr& conn, const Request& request, int status);
  Result<PreparedEarlyHandshake> Prepare(const Request& request, int& refusal);
  Handled SingleRequest(const BufferedConnPtr& conn, const Request& request);
  Handled Pull(const BufferedConnPtr& conn, const std::string& token, std::string_view mode);
  // How an answer to a pull ended: the downlink's end, no downlink for a while, the session closed,
  // or the answer's connection failed.
  enum class AnswerEnd { kEnded, kIdle, kClosed, kBroken };
  AnswerEnd PollAnswer(Stream& conn, HalfPipeConn& pipe, const std::function<void()>& active);
  AnswerEnd StreamAnswer(Stream& conn, HalfPipeConn& pipe, const std::function<void()>& active);
  Handled Push(const BufferedConnPtr& conn, const Request& request, const std::string& token,
               std::string_view mode);
  Handled ServeWebSocket(const BufferedConnPtr& conn, const Request& request);

  static std::string SessionKey(std::string_view token);
  std::shared_ptr<Session> Find(const std::string& token);
  // `broke`: the session ended without the client's end of the uplink, or with the downlink cut,
  // and its side of the pipe reads a reset rather than the end.
  void CloseSession(const std::string& token, bool broke = false);
  void HalfClose(const std::string& token, bool uplink);
  bool UplinkClosed(const std::string& token);
  // `key` is the session's SessionKey.
  void ReapLater(std::string key, const Context& gone);

  const TunnelServerOptions options_;
  const std::optional<TunnelAuth> auth_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by SessionKey
  TaskGroup reapers_;
};

}  // namespace kestrune::sudoku
