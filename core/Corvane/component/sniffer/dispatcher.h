// Decides which connections are looked into for the name of their destination, and what a found
// name may replace. One is built for each configuration; any task may call it.
#pragma once

#include <map>

#include "core/Corvane/common/lru_cache.h"
#include "core/Corvane/common/ranges.h"
#include "core/Corvane/constant/matcher.h"
#include "core/Corvane/constant/sniffer.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::sniffer {

struct SnifferConfig {
  bool override_dest = false;  // a found name becomes the destination
  IntRanges<uint16_t> ports;   // none means the protocol's usual one
};

struct Config {
  bool enable = false;
  std::map<SnifferType, SnifferConfig> sniffers;
  std::vector<DomainMatcherPtr> force_domain;
  std::vector<IpMatcherPtr> skip_src_address;
  std::vector<IpMatcherPtr> skip_dst_address;
  std::vector<DomainMatcherPtr> skip_domain;
  bool force_dns_mapping = false;
  bool parse_pure_ip = false;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(Config config);

  bool Enable() const { return config_.enable; }

  // Whether a name was found and accepted. It consumes no bytes, and closes a client that sends
  // none within a second.
  bool TCPSniff(BufferedConn& conn, Metadata& metadata);
  // The sender that a new session should use: `sender`, or one that sniffs on the way to it.
  PacketSenderPtr UDPSniff(const PacketAdapter& packet, PacketSenderPtr sender);

 private:
  struct Entry {
    std::unique_ptr<const Sniffer> sniffer;
    bool override_dest;

    bool Serves(const Metadata& metadata) const;
  };

  bool ShouldOverride(const Metadata& metadata) const;
  bool ReplaceDomain(Metadata& metadata, std::string_view name, bool override_dest) const;
  Result<std::string> SniffDomain(BufferedConn& conn, const Metadata& metadata);
  void CountFailure(const Metadata& metadata);

  const Config config_;
  std::vector<Entry> sniffers_;
  LruCache<AddrPort, uint8_t> failures_{{.size = 128, .age = 600s}};
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

inline DispatcherPtr NewDispatcher(Config config) {
  return std::make_shared<Dispatcher>(std::move(config));
}

}  // namespace kestrune::sniffer
