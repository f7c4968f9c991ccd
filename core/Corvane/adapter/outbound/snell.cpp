#include "core/Corvane/adapter/outbound/snell.h"

#include "core/Corvane/adapter/outbound/shadowsocks_plugin.h"
#include "core/Corvane/transport/snell/pool.h"

namespace kestrune::outbound {
namespace {

class Snell final : public Base {
 public:
  Snell(const SnellOption& option, Plugin plugin, int version, bool reuse)
      : Base(AdapterType::kSnell, option),
        psk_(option.psk),
        plugin_(std::move(plugin)),
        version_(version) {
    if (reuse) {
      pool_ = snell::Pool::New([this](const Context& ctx) { return DialSnell(ctx); });
    }
  }

  bool SupportUOT() override { return true; }

  // Ends the pool for good, with its idle connections and the dials it has under way.
  void Close() override {
    if (pool_) pool_->Close();
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const NetAddr destination = metadata.Destination();
    if (pool_) {
      const StreamPtr conn = TRY(pool_->Get(ctx));
      Status header = SetupContextForConn(ctx, *conn, [&] {
        return snell::WriteHeader(*conn, destination.Host(), destination.port(), version_, true);
      });
      if (!header) {
        conn->Close();
        return Fail(header.error());
      }
      snell::MarkReusable(*conn);
      return NewConn(conn);
    }
    const snell::ConnPtr conn = TRY(DialSnell(ctx));
    TRY(WriteRequest(ctx, *conn, [&] {
      return snell::WriteHeader(*conn, destination.Host(), destination.port(), version_, false);
    }));
    return NewConn(conn);
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const snell::ConnPtr conn = TRY(DialSnell(ctx));
    TRY(WriteRequest(ctx, *conn, [&]() -> Status {
      TRY(snell::WriteUdpHeader(*conn, version_));
      // Version 3 leaves the reply to the first datagram read.
      if (version_ >= 4) TRY(conn->ReadReply());
      return {};
    }));
    return NewPacketConn(snell::NewPacketConn(conn));
  }

 private:
  template <typename Steps>
  static Status WriteRequest(const Context& ctx, snell::Conn& conn, Steps steps) {
    Status written = SetupContextForConn(ctx, conn, steps);
    if (!written) conn.Close();
    return written;
  }

  Result<snell::ConnPtr> DialSnell(const Context& ctx) const {
    Result<StreamPtr> conn = dialer()->DialContext(ctx, "tcp", server());
    if (!conn) return ConnectError(conn.error());
    if (plugin_) {
      Result<StreamPtr> wrapped = plugin_(ctx, *conn);
      if (!wrapped) {
        (*conn)->Close();
        return Fail(wrapped.error());
      }
      conn = std::move(wrapped);
    }
    return std::make_shared<snell::Conn>(*conn, psk_, version_, false);
  }

  const std::string psk_;
  const Plugin plugin_;
  const int version_;
  snell::PoolPtr pool_;
};

}  // namespace

void SnellOption::Describe(FieldTable<SnellOption>& field) {
  field.Base<ServerOption>();
  field("psk", &SnellOption::psk, kRequired | kSecret);
  field("version", &SnellOption::version);
  field("reuse", &SnellOption::reuse);
  field("obfs-opts", &SnellOption::obfs_opts, kSecret);
  field("client-fingerprint", &SnellOption::client_fingerprint);
}

Result<BasePtr> NewSnell(SnellOption option) {
  const std::string address = JoinHostPort(option.server, option.port);
  const Value obfs = option.obfs_opts ? Value(*option.obfs_opts) : Value();
  const std::string mode = obfs["mode"].IsString() ? obfs["mode"].AsString() : "";
  Result<Plugin> plugin = Plugin();
  if (mode == "tls" || mode == "http") {
    plugin = NewPlugin("obfs", obfs, option.port, option.client_fingerprint);
  } else if (mode == "shadow-tls" || mode == "restls" || mode == "jls") {
    plugin = NewPlugin(mode, obfs, option.port, option.client_fingerprint);
  } else if (!mode.empty()) {
    return Fail("snell {} obfs mode error: {}", address, mode);
  }
  if (!plugin) return Fail("snell {} {}", address, plugin.error());
  int version = option.version;
  if (version == 0) version = 1;
  if (version == 5) version = 4;
  if (option.udp && (version == 1 || version == 2)) {
    return Fail("snell version {} not support UDP", version);
  }
  if (version < 1 || version > 4) return Fail("snell version error: {}", version);
  const bool reuse = version == 2 || (version == 4 && option.reuse);
  return std::make_shared<Snell>(option, std::move(*plugin), version, reuse);
}

}  // namespace kestrune::outbound
