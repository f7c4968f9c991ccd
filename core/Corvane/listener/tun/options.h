// What the TUN settings ask of the adapter and the stack, worked out before anything is opened, so
// that every mistake in them is reported first.
#pragma once

#include "base/clock.h"
#include "core/Corvane/listener/config/tun.h"
#include "platform/tun.h"

namespace kestrune::tun {

inline constexpr std::string_view kDefaultInterfaceName = "Corvane";

// "start:end", each number in the base that its prefix gives (0x, 0o or a leading 0, 0b). Port
// ranges refuse what does not fit in 16 bits.
Result<platform::UintRange> ParseRangeText(std::string_view text, bool port);

// The hijack targets of `dns-hijack`, then the adapter's own DNS server (the address after each of
// the adapter's) on port 53. `dns_servers` gets the texts of the latter.
Result<std::vector<AddrPort>> ParseDnsHijack(const listener::Tun& config,
                                             std::vector<std::string>* dns_servers);

// The driver's options; `config` has its name and defaults already.
Result<platform::TunOptions> DriverOptions(const listener::Tun& config);

// How long the stack keeps a silent UDP flow and a ping flow: `udp-timeout` and `icmp-timeout`,
// in seconds, 300 s and 10 s for 0. A time below 0, or too long for the clock to count a deadline
// by, is refused: the stack would end every flow at once, or keep it for ever.
struct StackTimeouts {
  Duration udp;
  Duration icmp;
};
Result<StackTimeouts> TimeoutsOf(const listener::Tun& config);

}  // namespace kestrune::tun
