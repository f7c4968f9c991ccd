#include "core/Corvane/adapter/outbound/sudoku.h"

#include "base/text.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/early_handshake.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/multiplex/dialer.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "core/Corvane/transport/sudoku/uot.h"

namespace kestrune::outbound {
namespace {

using sudoku::KipType;
using sudoku::ProtocolConfig;

// How a connection to the server comes about, shared with the multiplexer's background task,
// which may outlive the adapter.
struct Connector {
  DialerPtr dialer;
  NetAddr server;
  std::string name;  // for errors
  // Set when the connections go through the HTTP tunnel.
  std::optional<sudoku::TunnelDialOptions> tunnel;
  // With multiplexing "auto" the tunnels share one client and its connections, made on first use.
  bool share_tunnel = false;
  mutable std::mutex mutex;
  mutable std::shared_ptr<sudoku::TunnelClient> shared;

  Result<StreamPtr> Dial(const Context& ctx, ProtocolConfig config) const {
    if (tunnel) return DialTunnel(ctx, std::move(config));
    const Result<StreamPtr> conn = dialer->DialContext(ctx, "tcp", server);
    if (!conn) return Fail("{} connect error: {}", name, conn.error());
    return Handshake(ctx, *conn, config);
  }

  static Result<StreamPtr> Handshake(const Context& ctx, const StreamPtr& conn,
                                     const ProtocolConfig& config) {
    Result<StreamPtr> session =
        SetupContextForConn(ctx, *conn, [&] { return sudoku::ClientHandshake(conn, config); });
    if (!session) conn->Close();
    return session;
  }

  // A tunnel of its own offers the hello in its opening request; a server that does not answer it
  // there, and every tunnel of the shared client, gets the handshake inside the tunnel, with no
  // disguise before it.
  Result<StreamPtr> DialTunnel(const Context& ctx, ProtocolConfig config) const {
    config.disable_http_mask = true;
    if (share_tunnel) {
      const std::shared_ptr<sudoku::TunnelClient> client = TRY(SharedClient(config));
      const Result<StreamPtr> conn = client->Dial(ctx);
      if (!conn) {
        ResetSharedClient(client);
        return Fail("{} connect error: {}", name, conn.error());
      }
      return Handshake(ctx, *conn, config);
    }
    const std::shared_ptr<sudoku::EarlyClientState> early =
        TRY(sudoku::EarlyClientState::New(config));
    const Result<StreamPtr> conn =
        sudoku::TunnelClient::DialOnce(ctx, config.server_address, *tunnel, early.get());
    if (!conn) return Fail("{} connect error: {}", name, conn.error());
    if (!early->Ready()) return Handshake(ctx, *conn, config);
    Result<StreamPtr> session = early->WrapConn(*conn);
    if (!session) (*conn)->Close();
    return session;
  }

  Result<std::shared_ptr<sudoku::TunnelClient>> SharedClient(const ProtocolConfig& config) const {
    {
      const std::lock_guard lock(mutex);
      if (shared) return shared;
    }
    const std::shared_ptr<sudoku::TunnelClient> made =
        TRY(sudoku::TunnelClient::New(config.server_address, *tunnel));
    const std::lock_guard lock(mutex);
    if (shared) {
      made->CloseIdleConnections();
      return shared;
    }
    shared = made;
    return made;
  }

  // A client that failed a dial is not used again.
  void ResetSharedClient(const std::shared_ptr<sudoku::TunnelClient>& failed) const {
    std::shared_ptr<sudoku::TunnelClient> gone;
    {
      const std::lock_guard lock(mutex);
      if (shared != failed) return;
      gone = std::exchange(shared, nullptr);
    }
    gone->CloseIdleConnections();
  }

  void DropSharedClient() const {
    const std::lock_guard lock(mutex);
    shared = nullptr;
  }
};

class Sudoku final : public Base {
 public:
  Sudoku(const SudokuOption& option, ProtocolConfig config, tls::ClientConfig tunnel_tls)
      : Base(AdapterType::kSudoku, option), config_(std::move(config)) {
    auto connector = std::make_shared<Connector>();
    connector->dialer = dialer();
    connector->server = server();
    connector->name = Addr();
    if (!config_.disable_http_mask && sudoku::IsTunnelHTTPMaskMode(config_.http_mask_mode)) {
      connector->tunnel =
          sudoku::TunnelDialOptions{.mode = config_.http_mask_mode,
                                    .tls = config_.http_mask_tls,
                                    .host_override = config_.http_mask_host,
                                    .path_root = config_.http_mask_path_root,
                                    .auth_key = sudoku::AeadSeed(config_.key),
                                    .multiplex = config_.MultiplexMode(),
                                    .dial =
                                        [dialer = dialer()](const Context& ctx, const NetAddr& to) {
                                          return dialer->DialContext(ctx, "tcp", to);
                                        },
                                    .tls_config = std::move(tunnel_tls)};
      connector->share_tunnel = config_.MultiplexMode() == "auto" &&
                                sudoku::NormalizeTunnelMode(config_.http_mask_mode) != "ws";
    }
    connector_ = connector;
    if (config_.SessionMuxEnabled()) {
      mux_ = *sudoku::MultiplexDialer::New([connector, config = config_](const Context& ctx) {
        return connector->Dial(ctx, config);
      });
    }
  }

  bool SupportUOT() override { return true; }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const ProtocolConfig config = TRY(ForTarget(metadata));
    if (mux_) return NewConn(TRY(mux_->Dial(ctx, config.target_address)));
    const Bytes target =
        TRY(sudoku::EncodeAddress(config.target_address), "encode target address failed");
    const StreamPtr conn = TRY(connector_->Dial(ctx, config));
    if (Status sent = sudoku::WriteKipMessage(*conn, KipType::kOpenTcp, target); !sent) {
      conn->Close();
      return Fail(sent.error().Wrap("send target address failed"));
    }
    return NewConn(conn);
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const ProtocolConfig config = TRY(ForTarget(metadata));
    const StreamPtr conn = TRY(connector_->Dial(ctx, config));
    if (Status sent = sudoku::WriteKipMessage(*conn, KipType::kStartUoT, {}); !sent) {
      conn->Close();
      return Fail(sent.error().Wrap("start uot failed"));
    }
    return NewPacketConn(sudoku::NewUoTClientConn(conn));
  }

  void Close() override {
    if (mux_) mux_->Close();
    connector_->DropSharedClient();
  }

 private:
  Result<ProtocolConfig> ForTarget(const Metadata& metadata) const {
    const NetAddr destination = metadata.Destination();
    if (destination.port() == 0 || !(destination.IsName() || destination.IsEndpoint())) {
      return Fail("invalid metadata for sudoku outbound");
    }
    ProtocolConfig config = config_;
    config.target_address = destination.ToString();
    TRY(config.ValidateClient());
    return config;
  }

  const ProtocolConfig config_;
  std::shared_ptr<const Connector> connector_;
  std::shared_ptr<sudoku::MultiplexDialer> mux_;
};

}  // namespace

void SudokuHTTPMaskOption::Describe(FieldTable<SudokuHTTPMaskOption>& field) {
  field("disable", &SudokuHTTPMaskOption::disable);
  field("mode", &SudokuHTTPMaskOption::mode);
  field("tls", &SudokuHTTPMaskOption::tls);
  field("host", &SudokuHTTPMaskOption::host);
  field("path-root", &SudokuHTTPMaskOption::path_root);
  field("multiplex", &SudokuHTTPMaskOption::multiplex);
}

void SudokuOption::Describe(FieldTable<SudokuOption>& field) {
  field.Base<ServerOption>();
  field("key", &SudokuOption::key, kSecret);
  field("aead-method", &SudokuOption::aead_method);
  field("padding-min", &SudokuOption::padding_min);
  field("padding-max", &SudokuOption::padding_max);
  field("table-type", &SudokuOption::table_type);
  field("enable-pure-downlink", &SudokuOption::enable_pure_downlink);
  field("http-mask", &SudokuOption::http_mask);
  field("http-mask-mode", &SudokuOption::http_mask_mode);
  field("http-mask-tls", &SudokuOption::http_mask_tls);
  field("http-mask-host", &SudokuOption::http_mask_host);
  field("path-root", &SudokuOption::path_root);
  field("multiplex", &SudokuOption::multiplex);
  field("http-mask-multiplex", &SudokuOption::http_mask_multiplex);
  field("httpmask", &SudokuOption::httpmask);
  field("custom-table", &SudokuOption::custom_table);
  field("custom-tables", &SudokuOption::custom_tables);
}

Result<BasePtr> NewSudoku(const SudokuOption& option) {
  if (option.server.empty()) return Fail("server is required");
  if (option.port == 0) return Fail("invalid port: 0");
  if (option.key.empty()) return Fail("key is required");
  ProtocolConfig config;
  const std::string table_type = TRY(sudoku::NormalizeTableType(option.table_type));
  config.padding_min = option.padding_min.value_or(10);
  config.padding_max = option.padding_max.value_or(30);
  if (option.padding_max && !option.padding_min && config.padding_max < config.padding_min) {
    config.padding_min = config.padding_max;
  }
  if (option.padding_min && !option.padding_max && config.padding_min > config.padding_max) {
    config.padding_max = config.padding_min;
  }
  config.enable_pure_downlink = option.enable_pure_downlink.value_or(true);
  config.disable_http_mask = option.http_mask ? !*option.http_mask : false;
  config.http_mask_mode = option.http_mask_mode.empty() ? "legacy" : option.http_mask_mode;
  config.http_mask_tls = option.http_mask_tls;
  config.http_mask_host = option.http_mask_host;
  config.http_mask_path_root = std::string(Trim(option.path_root));
  const std::string_view mask_multiplex = Trim(option.http_mask_multiplex);
  config.multiplex = std::string(!mask_multiplex.empty()           ? mask_multiplex
                                 : !Trim(option.multiplex).empty() ? Trim(option.multiplex)
                                                                   : "off");
  if (option.httpmask) {
    config.disable_http_mask = option.httpmask->disable;
    config.http_mask_tls = option.httpmask->tls;
    config.http_mask_host = option.httpmask->host;
    if (!Trim(option.httpmask->path_root).empty()) {
      config.http_mask_path_root = std::string(Trim(option.httpmask->path_root));
    }
    if (!option.httpmask->mode.empty()) config.http_mask_mode = option.httpmask->mode;
    if (!Trim(option.httpmask->multiplex).empty()) {
      config.multiplex = std::string(Trim(option.httpmask->multiplex));
    }
  }
  config.server_address = JoinHostPort(option.server, option.port);
  config.key = option.key;
  std::vector<sudoku::TablePtr> tables =
      TRY(sudoku::NewTablesWithCustomPatterns(sudoku::AeadSeed(option.key), table_type,
                                              option.custom_table, option.custom_tables),
          "build table(s) failed");
  if (tables.size() == 1) {
    config.table = tables.front();
  } else {
    config.tables = std::move(tables);
  }
  if (!option.aead_method.empty()) config.aead_method = option.aead_method;
  config.handshake_timeout_seconds = 5;
  TRY(config.Validate());
  // The tunnel's TLS trusts what the engine trusts.
  tls::ClientConfig tunnel_tls = TRY(ca::GetTLSConfig({}));
  return std::make_shared<Sudoku>(option, std::move(config), std::move(tunnel_tls));
}

}  // namespace kestrune::outbound
