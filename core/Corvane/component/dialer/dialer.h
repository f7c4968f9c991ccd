// Direct connections: resolves a name, chooses among its addresses and opens the socket with the
// engine's settings. Any task may call.
//
//   auto conn = TRY(dialer::DialContext(ctx, "tcp", target, {dialer::WithPreferIPv6()}));
#pragma once

#include <functional>
#include <vector>

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/dialer.h"

namespace kestrune::resolver {
class Resolver;
}

namespace kestrune::dialer {

// Opens the connection to one resolved address, in place of the operating system.
using NetDialerFunc =
    std::function<Result<StreamPtr>(const Context&, std::string_view network, const AddrPort&)>;

struct Settings;
using Option = std::function<void(Settings&)>;
using Options = std::vector<Option>;

Option WithInterface(std::string name);
Option WithRoutingMark(int mark);
// Without one, names are resolved as those of proxy servers.
Option WithResolver(std::shared_ptr<resolver::Resolver> resolver);
Option WithOnlySingleStack(bool ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool enable);
Option WithMPTCP(bool enable);
Option WithNetDialer(NetDialerFunc net_dialer);
Option WithOptions(Options options);

DialerPtr NewDialer(const Options& options = {});
Result<StreamPtr> DialContext(const Context& ctx, std::string_view network, const NetAddr& address,
                              const Options& options = {});

// Whether all of a name's addresses are dialled at once, instead of one after another.
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();
// For dials that name no interface or mark of their own, unless they stay on this machine.
void SetDefaultInterface(std::string name);
std::string DefaultInterface();
void SetDefaultRoutingMark(int mark);
int DefaultRoutingMark();

// Asked when no interface is configured.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const IpAddr& destination) = 0;
  // For dials that have no mark of their own or by default; 0 is none.
  virtual int RoutingMark() const { return 0; }
};
TypedValue<std::shared_ptr<InterfaceFinder>>& ProcessInterfaceFinder();

}  // namespace kestrune::dialer
