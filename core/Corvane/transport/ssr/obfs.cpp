#include "core/Corvane/transport/ssr/obfs.h"

#include "core/Corvane/transport/ssr/http_obfs.h"
#include "core/Corvane/transport/ssr/random_head.h"
#include "core/Corvane/transport/ssr/tls12_ticket.h"

namespace kestrune::ssr {
namespace {

class Plain final : public Obfs {
 public:
  StreamPtr StreamConn(StreamPtr conn) const override { return conn; }
  int Overhead() const override { return 0; }
};

Result<ObfsPtr> NewPlain(const ObfsBase&) { return std::make_shared<Plain>(); }
Result<ObfsPtr> NewHttpSimple(const ObfsBase& base) { return NewHttpObfs(base, false); }
Result<ObfsPtr> NewHttpPost(const ObfsBase& base) { return NewHttpObfs(base, true); }
Result<ObfsPtr> NewRandomHeadObfs(const ObfsBase&) { return NewRandomHead(); }

struct ObfsRow {
  std::string_view name;
  Result<ObfsPtr> (*build)(const ObfsBase& base);
};
constexpr ObfsRow kObfs[] = {
    {"plain", NewPlain},
    {"http_simple", NewHttpSimple},
    {"http_post", NewHttpPost},
    {"random_head", NewRandomHeadObfs},
    {"tls1.2_ticket_auth", NewTls12Ticket},
    {"tls1.2_ticket_fastauth", NewTls12Ticket},
};

}  // namespace

Result<ObfsPtr> PickObfs(std::string_view name, const ObfsBase& base) {
  for (const ObfsRow& row : kObfs) {
    if (row.name == name) return row.build(base);
  }
  return Fail("Obfs {} not supported", name);
}

}  // namespace kestrune::ssr
