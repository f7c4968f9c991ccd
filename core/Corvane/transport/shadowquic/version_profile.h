// Which QUIC versions a ShadowQUIC server accepts and which it lists in version negotiation, and,
// where asked, the lists that its JLS upstream shows, learnt by sending it one packet of a
// reserved version that it must answer with a version negotiation.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/stream.h"

namespace kestrune::shadowquic {

struct VersionLists {
  std::vector<uint32_t> versions;     // accepted and offered
  std::vector<uint32_t> negotiation;  // listed in version negotiation packets
};

// A reserved version, version 1, and the drafts 29 to 34.
const std::vector<uint32_t>& DefaultNegotiationVersions();

// Opens a datagram socket towards the upstream: the socket and the address to send to.
using UpstreamDialer = std::function<Result<std::pair<PacketStreamPtr, NetAddr>>(
    const Context& ctx, std::string_view address)>;
using Warn = std::function<void(const std::string& warning)>;

// Probes once, on its first call; every call gives its own copy.
class LazyProfile {
 public:
  LazyProfile(VersionLists lists, std::string upstream, UpstreamDialer dial, Warn warn)
      : lists_(std::move(lists)),
        upstream_(std::move(upstream)),
        dial_(std::move(dial)),
        warn_(std::move(warn)) {}
  VersionLists operator()();

 private:
  std::once_flag probed_;
  VersionLists lists_;
  const std::string upstream_;
  const UpstreamDialer dial_;
  const Warn warn_;
};

struct VersionProfile {
  VersionLists lists;
  std::shared_ptr<LazyProfile> lazy;  // none unless probing
};

// The configured names, or version 1 with the default negotiation list; a lazy profile when
// `probe` is set and there is an upstream.
Result<VersionProfile> ResolveQUICVersionProfile(const std::vector<std::string>& names,
                                                 std::string_view upstream, bool probe,
                                                 UpstreamDialer dial, Warn warn);

// The versions that the upstream's version negotiation lists, within a second or the context.
Result<std::vector<uint32_t>> ProbeQUICVersionNegotiation(const Context& ctx,
                                                          std::string_view address,
                                                          const UpstreamDialer& dial);
// The versions of a version negotiation packet.
Result<std::vector<uint32_t>> ParseQUICVersionNegotiation(ByteView packet);

}  // namespace kestrune::shadowquic
