#include "core/Corvane/transport/tlsmirror/conn.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"
#include "core/Corvane/transport/tlsmirror/hidden_conn.h"
#include "core/Corvane/transport/tlsmirror/traffic.h"
#include "core/runtime/pipe.h"

namespace kestrune::tlsmirror {
namespace {

constexpr size_t kPipeBuffer = 256 * 1024;

bool WaitsForReady(const Config& config) {
  if (!config.embedded_traffic_generator) return false;
  for (const TrafficStep& step : config.embedded_traffic_generator->steps) {
    if (step.connection_ready) return true;
  }
  return false;
}

// Keeps the relay, which its hidden connection closes, for as long as the stream lives.
class ClientConn final : public StreamWrapper {
 public:
  ClientConn(std::shared_ptr<HiddenConn> hidden, std::shared_ptr<MirrorConn> mirror)
      : StreamWrapper(hidden), mirror_(std::move(mirror)) {}
  void Abort() override { inner_->Abort(); }

 private:
  const std::shared_ptr<MirrorConn> mirror_;
};

}  // namespace

Result<StreamPtr> Dial(const Context& ctx, StreamPtr stream, const ClientConfig& config) {
  const PrimaryKey key = TRY(DecodePrimaryKey(config.config.primary_key));
  const std::optional<ConnectionEnrolment>& enrolment = config.config.connection_enrolment;
  if (enrolment && IsLoopback(ctx, key)) {
    stream->Close();
    return Fail("tlsmirror: loopback protection refused dialing to self");
  }
  const std::string server_name =
      config.server_name.empty() ? config.forward_address_hint : config.server_name;
  if (server_name.empty() && !config.skip_cert_verify) {
    return Fail("tlsmirror: server-name is required when certificate verification is enabled");
  }

  auto [near, far] = Pipe(kPipeBuffer);
  const auto mirror =
      std::make_shared<MirrorConn>(far, stream, config.config.explicit_nonce_cipher_suites);
  const auto hidden = std::make_shared<HiddenConn>(mirror, key, false, config.config);
  const std::weak_ptr<HiddenConn> weak = hidden;
  mirror->hooks.s2c = [weak](RecordView& record) -> Result<bool> {
    const auto conn = weak.lock();
    return conn ? conn->HandleInbound(record) : Result<bool>(false);
  };
  mirror->hooks.c2s_tx = [weak](RecordView& record) -> Result<bool> {
    const auto conn = weak.lock();
    return conn ? conn->HandleOutbound(record) : Result<bool>(false);
  };
  mirror->Start();
  const auto fail = [&](const Error& error) -> Result<StreamPtr> {
    hidden->Close();
    return Fail(error);
  };

  Result<tls::ClientConfig> settings =
      ca::GetTLSConfig({.tls_config = {.server_name = server_name,
                                       .alpn = config.alpn,
                                       .insecure_skip_verify = config.skip_cert_verify},
                        .fingerprint = config.fingerprint,
                        .name_cert_verify = config.name_cert_verify,
                        .certificate = config.certificate,
                        .private_key = config.private_key});
  if (!settings) return fail(settings.error());
  settings->fingerprint = tls::GetFingerprint(config.client_fingerprint);
  if (const Status ech = config.ech.ClientHandle(ctx, *settings); !ech) return fail(ech.error());
  const Result<tls::ConnPtr> carrier = tls::Client(ctx, near, *settings);
  if (!carrier) {
    return fail(
        Error(fmt::format("tlsmirror: carrier handshake failed: {}", carrier.error().text()),
              carrier.error()));
  }

  auto ready = std::make_shared<Event>();
  auto recall = std::make_shared<Event>();
  auto exited = std::make_shared<Event>();
  hidden->SetRecall([recall] { recall->Set(); });
  const bool spawned =
      Spawn([ctx = hidden->context(), carrier = *carrier,
             script = config.config.embedded_traffic_generator, ready, recall, exited] {
        RunTrafficGenerator(
            ctx, carrier, script, [ready] { ready->Set(); }, *recall);
        exited->Set();
      });
  if (!spawned) return fail(Error(kErrOutOfMemory));

  if (WaitsForReady(config.config)) {
    const Result<size_t> which = WaitAny(ctx, {ready.get(), exited.get()});
    if (!which) {
      if (!hidden->context().Check()) return Fail(hidden->context().Check().error());
      return fail(which.error());
    }
    if (*which == 1) return fail(Error("tlsmirror: carrier traffic generator exited before ready"));
  }
  if (enrolment && !IsEnrollmentDial(ctx)) {
    const Result<std::pair<Bytes, Bytes>> randoms = mirror->HandshakeRandom();
    if (!randoms) return fail(randoms.error());
    const Status verified = VerifyConnectionEnrollment(
        ctx, key, *enrolment, config.enrollment_dialer, randoms->first, randoms->second);
    if (!verified) return fail(verified.error());
  }
  return std::make_shared<ClientConn>(hidden, mirror);
}

Result<StreamPtr> ServeConnReady(const Context& ctx, StreamPtr client, StreamPtr target,
                                 const Config& config) {
  const Result<PrimaryKey> key = DecodePrimaryKey(config.primary_key);
  if (!key) {
    client->Close();
    target->Close();
    return Fail(key.error());
  }
  const auto mirror =
      std::make_shared<MirrorConn>(client, target, config.explicit_nonce_cipher_suites);
  const auto hidden = std::make_shared<HiddenConn>(mirror, *key, true, config);
  auto arrived = std::make_shared<Event>();
  const std::weak_ptr<HiddenConn> weak = hidden;
  mirror->hooks.c2s = [weak, arrived](RecordView& record) -> Result<bool> {
    const auto conn = weak.lock();
    if (!conn) return false;
    const bool handled = TRY(conn->HandleInbound(record));
    if (handled) arrived->Set();
    return handled;
  };
  if (config.connection_enrolment) {
    // Registered once both randoms are known, and off the list when the relay ends.
    auto removal = std::make_shared<std::function<void()>>();
    auto enrolled = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<MirrorConn> relay = mirror;
    mirror->hooks.s2c = [relay, removal, enrolled, key = *key](RecordView& record) -> Result<bool> {
      const auto conn = relay.lock();
      if (!conn || record.type != kHandshake || *enrolled) return false;
      const Result<std::pair<Bytes, Bytes>> randoms = conn->HandshakeRandom();
      if (!randoms) return false;
      Result<std::function<void()>> remove = AddEnrollment(key, randoms->first, randoms->second);
      if (remove) {
        *removal = std::move(*remove);
        *enrolled = true;
      }
      return false;
    };
    mirror->on_close = [removal] {
      if (*removal) (*removal)();
    };
  }
  mirror->hooks.s2c_tx = [weak](RecordView& record) -> Result<bool> {
    const auto conn = weak.lock();
    return conn ? conn->HandleOutbound(record) : Result<bool>(false);
  };
  mirror->Start();
  CancelSource either(ctx);
  const CancelHook relay_end(mirror->context(), [&] { either.Cancel(); });
  const Status waited = arrived->Wait(either.context());
  if (waited) return std::make_shared<ClientConn>(hidden, mirror);
  if (!ctx.Check()) {
    hidden->Close();
    return Fail(ctx.Check().error());
  }
  return Fail(mirror->context().Check().error());
}

}  // namespace kestrune::tlsmirror
