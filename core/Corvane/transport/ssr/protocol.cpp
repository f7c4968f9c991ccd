#include "core/Corvane/transport/ssr/protocol.h"

#include "core/Corvane/transport/ssr/auth.h"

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
  int overhead;  // what its packets add to each piece, beside the obfuscation's
  Result<ProtocolPtr> (*build)(const ProtocolBase& base);
};
constexpr ProtocolRow kProtocols[] = {
    {"origin", 0, NewOrigin},
    {"auth_sha1_v4", 7, NewAuthSha1V4},
    {"auth_aes128_md5", 9, NewAuthAes128Md5},
    {"auth_aes128_sha1", 9, NewAuthAes128Sha1},
    {"auth_chain_a", 4, NewAuthChainA},
    {"auth_chain_b", 4, NewAuthChainB},
};

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, ProtocolBase base) {
  for (const ProtocolRow& row : kProtocols) {
    if (row.name != name) continue;
    base.overhead += row.overhead;
    return row.build(base);
  }
  return Fail("protocol {} not supported", name);
}

}  // namespace kestrune::ssr
