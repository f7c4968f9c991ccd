#include "core/Corvane/listener/sudoku/server.h"

#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/early_handshake.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/multiplex/session.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "core/Corvane/transport/sudoku/uot.h"
#include "core/runtime/task.h"

namespace kestrune::listener {
namespace {

using sudoku::ProtocolConfig;

constexpr Duration kReplayWriteTimeout = 3s;

// A stranger's bytes, those already read first, go to the fallback service as they came.
void RelayToFallback(Tunnel* tunnel, const std::string& fallback, const StreamPtr& conn,
                     const Bytes& replay) {
  const Result<StreamPtr> target = inner::HandleTcp(tunnel, fallback, "");
  if (!target) {
    log::Debugln("[Sudoku] fallback {} failed: {}", fallback, target.error());
    return conn->Close();
  }
  if (!replay.empty()) {
    (*target)->SetWriteDeadline(After(kReplayWriteTimeout));
    const Status written = (*target)->Write(replay);
    (*target)->SetWriteDeadline(kNoDeadline);
    if (!written) {
      (*target)->Close();
      return conn->Close();
    }
  }
  Relay(*conn, **target);
}

void ServeMux(const bridge::ListenerHandler& handler, const StreamPtr& conn) {
  const auto session = sudoku::MuxSession::NewServer(conn);
  const CancelHook stop(handler.accepting(), [&] { session->StopAccepting(); });
  while (Result<StreamPtr> accepted = session->AcceptStream()) {
    ByteReader payload(sudoku::MuxSession::OpenPayload(**accepted));
    const Result<std::string> target = sudoku::DecodeAddress(payload);
    const Result<NetAddr> destination = target ? NetAddr::Parse(*target) : Fail(target.error());
    // A stream that names nothing usable ends alone; the session goes on.
    if (!destination) {
      (*accepted)->Close();
      continue;
    }
    Spawn([handler, stream = std::move(*accepted), to = *destination] {
      handler.NewConnection(stream, to);
    });
  }
  session->Close();
}

void Serve(const bridge::ListenerHandler& handler, Tunnel* tunnel, ProtocolConfig config,
           const std::weak_ptr<sudoku::TunnelServer>& tunnels, const std::string& fallback,
           StreamPtr conn) {
  log::Debugln("[Sudoku] accepted {}", conn->RemoteAddr());
  if (const std::shared_ptr<sudoku::TunnelServer> tunnel_server = tunnels.lock()) {
    const Result<sudoku::Handled> handled = tunnel_server->HandleConn(conn);
    if (!handled) return conn->Close();
    if (handled->result == sudoku::HandleResult::kDone) return;
    conn = handled->conn;
    if (handled->result == sudoku::HandleResult::kTunnel) {
      config.disable_http_mask = true;
      config.handshake_timeout_seconds = std::max(config.handshake_timeout_seconds, 15);
    } else if (handled->rejected && !fallback.empty()) {
      return RelayToFallback(tunnel, fallback, conn, {});
    }
  }
  Bytes replay;
  const Result<sudoku::Accepted> accepted = sudoku::ServerHandshake(conn, config, replay);
  if (!accepted) {
    if (!accepted.error().Is(sudoku::kErrSuspicious)) {
      log::Debugln("[Sudoku] handshake failed from {}: {}", conn->RemoteAddr(), accepted.error());
      return conn->Close();
    }
    log::Warnln("[Sudoku] suspicious handshake from {}: {}", conn->RemoteAddr(), accepted.error());
    if (fallback.empty()) return conn->Close();
    return RelayToFallback(tunnel, fallback, conn, replay);
  }
  const StreamPtr& session_conn = accepted->conn;
  const Result<sudoku::ServerSession> session = sudoku::ReadServerSession(*session_conn);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from {}: {}", conn->RemoteAddr(), session.error());
    return session_conn->Close();
  }
  switch (session->type) {
    case sudoku::SessionType::kUoT:
      return handler.NewPacketConnection(sudoku::NewUoTServerConn(session_conn), *session_conn, {});
    case sudoku::SessionType::kMux:
      return ServeMux(handler, session_conn);
    case sudoku::SessionType::kStream:
      if (const Result<NetAddr> target = NetAddr::Parse(session->target)) {
        return handler.NewConnection(session_conn, *target);
      }
      log::Warnln("[Sudoku] invalid target from {}: {}", conn->RemoteAddr(),
                  Quote(session->target));
      return session_conn->Close();
  }
}

// The bounds that a server takes when one or both are left out.
std::pair<int, int> PaddingBounds(const SudokuOption& option) {
  if (option.padding_min && option.padding_max) return {*option.padding_min, *option.padding_max};
  if (option.padding_min) return {*option.padding_min, std::max(30, *option.padding_min)};
  if (option.padding_max) return {std::min(10, *option.padding_max), *option.padding_max};
  return {10, 30};
}

Result<ProtocolConfig> BuildConfig(const SudokuOption& option) {
  ProtocolConfig config;
  config.key = option.key;
  if (!option.aead_method.empty()) config.aead_method = option.aead_method;
  std::tie(config.padding_min, config.padding_max) = PaddingBounds(option);
  config.enable_pure_downlink = option.enable_pure_downlink.value_or(true);
  config.handshake_timeout_seconds = option.handshake_timeout.value_or(5);
  config.disable_http_mask = option.disable_http_mask;
  config.http_mask_mode = option.http_mask_mode;
  config.http_mask_path_root = std::string(Trim(option.path_root));
  if (option.httpmask) {
    config.disable_http_mask = option.httpmask->disable;
    if (!option.httpmask->mode.empty()) config.http_mask_mode = option.httpmask->mode;
    if (!Trim(option.httpmask->path_root).empty()) {
      config.http_mask_path_root = std::string(Trim(option.httpmask->path_root));
    }
  }
  const std::string table_type = TRY(sudoku::NormalizeTableType(option.table_type));
  std::vector<sudoku::TablePtr> tables = TRY(sudoku::NewServerTablesWithCustomPatterns(
      sudoku::AeadSeed(option.key), table_type, option.custom_table, option.custom_tables));
  if (tables.size() == 1) {
    config.table = tables.front();
  } else {
    config.tables = std::move(tables);
  }
  // A setting that would refuse every client stops the server instead.
  TRY(config.Validate());
  return config;
}

Result<MultiAddrListenerPtr> Open(const SudokuOption& option, const Site& site) {
  const ProtocolConfig config = TRY(BuildConfig(option));
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kSudoku, site.additions,
                                        option.mux_option);
  const std::string fallback(Trim(option.fallback));
  Tunnel* const tunnel = site.tunnel;
  const bool tunnels_on =
      !config.disable_http_mask && sudoku::IsTunnelHTTPMaskMode(config.http_mask_mode);
  // Each address is a server of its own: a tunnel session opened on one is not reached through
  // another. Every address is tried, and all failures are told.
  const auto bind = [&](Server& server) -> Status {
    server.OnClose([handler] { handler.Close(); });
    std::vector<std::string> failures;
    for (const std::string_view address : site.Addresses()) {
      std::shared_ptr<sudoku::TunnelServer> tunnel_server;
      if (tunnels_on) {
        tunnel_server =
            sudoku::TunnelServer::New({.mode = config.http_mask_mode,
                                       .path_root = config.http_mask_path_root,
                                       .key = sudoku::AeadSeed(config.key),
                                       .pass_through_on_reject = !fallback.empty(),
                                       .prepare_early = [config](ByteView payload) {
                                         return sudoku::PrepareEarlyServer(config, payload);
                                       }});
      }
      // The connections hold it only while they are classified: the listener owns it, and its
      // end ends the tunnels that no request can reach any more.
      const std::weak_ptr<sudoku::TunnelServer> tunnels = tunnel_server;
      const auto serve = [handler, tunnel, config, tunnels, fallback](StreamPtr conn) {
        Serve(handler, tunnel, config, tunnels, fallback, std::move(conn));
      };
      if (Status served = server.ServeStreams(site.listen_config, address, serve); !served) {
        failures.push_back(served.error().text());
        continue;
      }
      if (tunnel_server) server.OnClose([tunnel_server]() mutable { tunnel_server.reset(); });
    }
    if (!failures.empty()) return Fail("{}", Join(failures, "\n"));
    return {};
  };
  return Server::Open(bind);
}

}  // namespace

void SudokuHTTPMaskOption::Describe(FieldTable<SudokuHTTPMaskOption>& field) {
  field("disable", &SudokuHTTPMaskOption::disable);
  field("mode", &SudokuHTTPMaskOption::mode);
  field("path-root", &SudokuHTTPMaskOption::path_root);
}

void SudokuOption::Describe(FieldTable<SudokuOption>& field) {
  field.Base<BaseOption>();
  field("key", &SudokuOption::key, kSecret);
  field("aead-method", &SudokuOption::aead_method);
  field("padding-min", &SudokuOption::padding_min);
  field("padding-max", &SudokuOption::padding_max);
  field("table-type", &SudokuOption::table_type);
  field("handshake-timeout", &SudokuOption::handshake_timeout);
  field("enable-pure-downlink", &SudokuOption::enable_pure_downlink);
  field("custom-table", &SudokuOption::custom_table);
  field("custom-tables", &SudokuOption::custom_tables);
  field("disable-http-mask", &SudokuOption::disable_http_mask);
  field("http-mask-mode", &SudokuOption::http_mask_mode);
  field("path-root", &SudokuOption::path_root);
  field("fallback", &SudokuOption::fallback);
  field("httpmask", &SudokuOption::httpmask);
  field("mux-option", &SudokuOption::mux_option);
}

Result<InboundListenerPtr> NewSudoku(const SudokuOption& option) {
  if (option.key.empty()) return Fail("sudoku inbound requires key");
  return NewInbound(
      "Sudoku", option, [option](const Site& site) { return Open(option, site); }, {}, "inbound");
}

}  // namespace kestrune::listener
