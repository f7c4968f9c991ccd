// Dialling: the client's connection, its reading task, and new attempts after version
// negotiation.
#include "core/wire/quic/core.h"
#include "core/wire/quic/handles.h"
#include "platform/random.h"

namespace kestrune::quic {
namespace {

Result<std::shared_ptr<Core>> Attempt(const Context& ctx, const PacketStreamPtr& packets,
                                      const NetAddr& peer, const tls::ClientConfig& tls,
                                      const Config& config, uint32_t version,
                                      std::vector<uint32_t> negotiated, bool early) {
  CoreSettings settings;
  settings.side = tls::Side::kClient;
  settings.config = config;
  settings.version = version;
  settings.packets = packets;
  settings.peer = peer;
  settings.client_tls = tls;
  settings.original_dcid = platform::RandomBytes(8);
  settings.negotiation_versions = std::move(negotiated);
  settings.early = early;
  auto core = std::make_shared<Core>(std::move(settings));
  core->Start();
  // The reader holds the connection only weakly, so that a forgotten connection ends.
  std::weak_ptr<Core> weak = core;
  core->Spawn([weak, packets] {
    // What a socket took from the system in one call goes to the connection at once, read where
    // the socket put it.
    constexpr size_t kBatch = 64;
    bool gone = false;
    const PacketViewsTaker take = [&](std::span<PacketView> batch) {
      const std::shared_ptr<Core> core = weak.lock();
      if (core == nullptr) {
        gone = true;
        return;
      }
      core->OnDatagrams(batch);
    };
    for (;;) {
      const Status read = packets->ReadInPlace(kBatch, take);
      auto core = weak.lock();
      if (core == nullptr || gone) return;
      if (!read) {
        if (read.error().Is(kErrTimeout)) continue;
        core->Abandon(read.error());
        return;
      }
      if (core->VersionNegotiation()) return;  // the next attempt reads instead
    }
  });
  const Context handshake = ctx.WithTimeout(config.handshake_idle_timeout * 2);
  // An early connection may carry data once it has 0-RTT keys; else once the handshake is done.
  Status done = early ? core->WaitEarly(handshake) : core->WaitHandshake(handshake);
  if (!done) {
    if (core->VersionNegotiation()) return core;
    core->CloseWithError(0, "");
    if (!ctx.Check()) return Fail(ctx.Check().error());
    if (done.error().Is(kErrDeadlineExceeded)) return Fail(kErrHandshakeTimeout);
    return Fail(done.error());
  }
  return core;
}

}  // namespace

Result<ConnectionPtr> Dial(const Context& ctx, PacketStreamPtr packets, const NetAddr& peer,
                           const tls::ClientConfig& tls, const Config& config, bool early) {
  if (config.versions.empty()) return Fail("quic: no versions to offer");
  WidenSocketBuffers(*packets, kClientSocketBuffer);
  for (const uint32_t version : config.versions) {
    if (!IsKnownVersion(version)) return Fail("quic: unsupported version {:#x}", version);
  }
  std::shared_ptr<Core> core =
      TRY(Attempt(ctx, packets, peer, tls, config, config.versions.front(), {}, early));
  if (auto offered = core->VersionNegotiation()) {
    // One more attempt, with the first of our versions that the server has.
    uint32_t chosen = 0;
    for (const uint32_t version : config.versions) {
      if (std::find(offered->begin(), offered->end(), version) != offered->end()) {
        chosen = version;
        break;
      }
    }
    if (chosen == 0) return Fail(kErrNoCompatibleVersion);
    core = TRY(Attempt(ctx, packets, peer, tls, config, chosen, *offered, early));
    if (core->VersionNegotiation()) return Fail(kErrNoCompatibleVersion);
  }
  return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace kestrune::quic
