#include "core/Corvane/transport/ssr/protocol.h"

namespace kestrune::ssr {
namespace {

// Passes everything as it is.
class Origin final : public Protocol {
 public:
  StreamPtr StreamConn(StreamPtr conn, ByteView) const override { return conn; }
  PacketStreamPtr PacketConn(PacketStreamPtr conn) const override { return conn; }
};

Result<ProtocolPtr> NewOrigin(const ProtocolBase&) { return std::make_shared<Origin>(); }

struct ProtocolRow {
  std::string_view name;
  Result<ProtocolPtr> (*build)(const ProtocolBase& base);  // null where not built yet
};
constexpr ProtocolRow kProtocols[] = {
    {"origin", NewOrigin},         {"auth_sha1_v4", nullptr}, {"auth_aes128_md5", nullptr},
    {"auth_aes128_sha1", nullptr}, {"auth_chain_a", nullptr}, {"auth_chain_b", nullptr},
};

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, const ProtocolBase& base) {
  for (const ProtocolRow& row : kProtocols) {
    if (row.name != name) continue;
    if (!row.build) return Fail("protocol {} is not built yet", name);
    return row.build(base);
  }
  return Fail("protocol {} not supported", name);
}

}  // namespace kestrune::ssr
