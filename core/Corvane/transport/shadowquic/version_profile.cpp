#include "core/Corvane/transport/shadowquic/version_profile.h"

#include "base/scope_exit.h"
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/wire/quic/config.h"
#include "platform/random.h"

namespace kestrune::shadowquic {

namespace {

constexpr Duration kProbeTimeout = std::chrono::seconds(1);
constexpr size_t kProbeSize = 1200;

Bytes ComposeProbe() {
  ByteWriter out;
  out.U8(0xc3)
      .U32(0x0a0a0a0a)
      .U8(8)
      .Put(platform::RandomBytes(8))
      .U8(8)
      .Put(platform::RandomBytes(8));
  out.Zeros(kProbeSize - out.size());
  return out.Take();
}

std::vector<uint32_t> Unique(const std::vector<uint32_t>& versions, bool supported_only) {
  std::vector<uint32_t> kept;
  for (const uint32_t version : versions) {
    if (version == 0 || std::ranges::find(kept, version) != kept.end()) continue;
    if (supported_only && version != quic::kVersion1 && version != quic::kVersion2) continue;
    kept.push_back(version);
  }
  return kept;
}

}  // namespace

const std::vector<uint32_t>& DefaultNegotiationVersions() {
  static const std::vector<uint32_t> versions = {0x0a1a2a3a, quic::kVersion1, 0xff00001d,
                                                 0xff00001e, 0xff00001f,      0xff000020,
                                                 0xff000021, 0xff000022};
  return versions;
}

Result<std::vector<uint32_t>> ParseQUICVersionNegotiation(ByteView packet) {
  ByteReader in(packet);
  if (packet.size() < 7 || (packet[0] & 0x80) == 0 ||
      ByteReader(packet.subspan(1, 4)).U32().value_or(1) != 0) {
    return Fail("not a QUIC Version Negotiation packet");
  }
  TRY(in.Skip(5));
  TRY(in.Prefixed(1));
  TRY(in.Prefixed(1));
  if (in.remaining() < 4) return Fail("QUIC Version Negotiation packet has no versions");
  std::vector<uint32_t> versions;
  while (in.remaining() >= 4) versions.push_back(*in.U32());
  return versions;
}

Result<std::vector<uint32_t>> ProbeQUICVersionNegotiation(const Context& ctx,
                                                          std::string_view address,
                                                          const UpstreamDialer& dial) {
  if (!dial) return Fail("shadowquic: QUIC version probe dialer is nil");
  const auto [socket, remote] = TRY(dial(ctx, address));
  const ScopeExit close([socket] { socket->Close(); });
  socket->SetDeadline(std::min(After(kProbeTimeout), ctx.deadline()));
  TRY(socket->WriteTo(ComposeProbe(), remote));
  const Packet reply = TRY(socket->ReadPacket());
  return ParseQUICVersionNegotiation(
      reply.data.view().first(std::min(reply.data.size(), kProbeSize)));
}

VersionLists LazyProfile::operator()() {
  std::call_once(probed_, [this] {
    const Result<std::vector<uint32_t>> advertised =
        ProbeQUICVersionNegotiation(Context(), upstream_, dial_);
    Result<std::vector<uint32_t>> supported =
        advertised ? Unique(*advertised, true)
                   : Result<std::vector<uint32_t>>(Fail(advertised.error()));
    if (supported && supported->empty()) {
      supported = Fail("shadowquic: upstream advertised no supported QUIC versions");
    }
    if (!supported) {
      if (warn_) {
        warn_(fmt::format("ShadowQuic JLS upstream QUIC version probe failed: {}",
                          supported.error()));
      }
      return;
    }
    lists_ = {std::move(*supported), Unique(*advertised, false)};
  });
  return lists_;
}

Result<VersionProfile> ResolveQUICVersionProfile(const std::vector<std::string>& names,
                                                 std::string_view upstream, bool probe,
                                                 UpstreamDialer dial, Warn warn) {
  VersionLists lists{{quic::kVersion1}, DefaultNegotiationVersions()};
  if (!names.empty()) {
    lists.versions = TRY(ParseQUICVersionProfile(names));
    lists.negotiation = lists.versions;
  }
  if (upstream.empty() || !probe) return VersionProfile{std::move(lists), nullptr};
  if (!dial) return Fail("shadowquic: QUIC version probe dialer is nil");
  auto lazy =
      std::make_shared<LazyProfile>(lists, std::string(upstream), std::move(dial), std::move(warn));
  return VersionProfile{std::move(lists), std::move(lazy)};
}

}  // namespace kestrune::shadowquic
