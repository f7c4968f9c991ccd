/*
 * Translates the TUN section of the configuration into what the driver and the stack take: driver
 * options, DNS hijack targets and timeouts. Texts for ranges, numbers and hardware addresses are
 * parsed here, and the first one that is malformed fails the whole conversion. A zero in several
 * numeric settings stands for "not set" and is replaced by a default. The functions share no
 * state, so they may be called in any order.
 */
#include "core/Corvane/listener/tun/options.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace kestrune::tun {
namespace {

// Some 68 years, and the longest that the app's setting takes: far enough ahead of any time point
// of the clock that no deadline counted from one overflows.
constexpr int64_t kLongestTimeout = std::numeric_limits<int32_t>::max();

// The prefix picks the base: "0x1F" gives 31, "0b101" gives 5 and "010" gives 8, while a lone "0"
// stays decimal. A sign is refused, as from_chars reads none for an unsigned value.
Result<uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o") || digits.starts_with("0O")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0b") || digits.starts_with("0B")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error == std::errc::result_out_of_range) {
    return Fail("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  // The end check refuses trailing characters, so "80a" fails, and so does "08", whose 8 is no
  // octal digit. A bare "0x" leaves no digits at all.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return Fail("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  return value;
}

Result<uint32_t> ParseBound(std::string_view text, bool port) {
  const uint32_t value = TRY(ParseNumber(text));
  // 65535 passes and 65536 fails, with the same message as a number too large for 32 bits.
  if (port && value > 0xffff) {
    return Fail("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  return value;
}

template <typename T>
Result<std::vector<platform::UintRange>> Ranges(const std::vector<T>& values,
                                                const std::vector<std::string>& texts, bool port,
                                                std::string_view what) {
  std::vector<platform::UintRange> ranges;
  // A single value becomes a range that starts and ends at it, so 443 gives {443, 443}; these come
  // ahead of the ranges given as text.
  for (const T value : values) ranges.push_back({value, value});
  for (const std::string& text : texts) {
    ranges.push_back(TRY(ParseRangeText(text, port), what));
  }
  return ranges;
}

// Appends to the two outputs without clearing them, and keeps the order of the lists. Invalid
// prefixes are passed over without an error.
void SplitFamilies(const std::vector<const std::vector<IpPrefix>*>& lists,
                   std::vector<IpPrefix>& ipv4, std::vector<IpPrefix>& ipv6) {
  for (const auto* list : lists) {
    for (const IpPrefix& prefix : *list) {
      if (!prefix.IsValid()) continue;
      // The system takes a prefix of IPv4-mapped addresses for neither family's rules.
      const IpPrefix plain = prefix.Unmap();
      (plain.addr().Is4() ? ipv4 : ipv6).push_back(plain);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IEEE 802 MAC-48, EUI-64 or 20-byte InfiniBand address: pairs of hexadecimal digits joined by
// ":" or "-", or groups of four joined by ".".
Result<Bytes> ParseHardwareAddress(std::string_view text) {
  const Failure invalid = Fail("address {}: invalid MAC address", text);
  // The fifth character tells the dotted form; otherwise the third one sets the separator, which
  // every later gap has to repeat, so "00:11-22" fails.
  const bool dotted = text.size() > 4 && text[4] == '.';
  const size_t group = dotted ? 4 : 2;
  const char separator = dotted ? '.' : (text.size() > 2 ? text[2] : ':');
  if (!dotted && separator != ':' && separator != '-') return invalid;
  Bytes address;
  // Each turn steps over a group and its separator. "0011.2233.4455" has groups at 0, 5 and 10,
  // and ends as 10 + 4 is its length. A trailing separator leads to one more turn, which finds no
  // room for a group and fails.
  for (size_t at = 0;; at += group + 1) {
    if (at + group > text.size()) return invalid;
    for (size_t i = 0; i < group; i += 2) {
      const int high = HexDigit(text[at + i]);
      const int low = HexDigit(text[at + i + 1]);
      if (high < 0 || low < 0) return invalid;
      address.push_back(uint8_t(high << 4 | low));
    }
    if (at + group == text.size()) break;
    if (text[at + group] != separator) return invalid;
  }
  if (address.size() != 6 && address.size() != 8 && address.size() != 20) return invalid;
  return address;
}

}  // namespace

// Splits at the first colon, so "1000:2000" gives {1000, 2000}, while "1:2:3" fails on its end,
// "2:3". Both ends have to be given; there are no open ranges.
Result<platform::UintRange> ParseRangeText(std::string_view text, bool port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail("missing ':' in range: {}", text);
  if (colon == 0) return Fail("missing range start: {}", text);
  if (colon == text.size() - 1) return Fail("missing range end: {}", text);
  const uint32_t start = TRY(ParseBound(text.substr(0, colon), port), "parse range start");
  const uint32_t end = TRY(ParseBound(text.substr(colon + 1), port), "parse range end");
  return platform::UintRange{start, end};
}

Result<std::vector<AddrPort>> ParseDnsHijack(const listener::Tun& config,
                                             std::vector<std::string>* dns_servers) {
  std::vector<AddrPort> targets;
  for (const std::string& entry : config.dns_hijack) {
    std::string text = entry;
    if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
      text = text.substr(scheme + 3);
    }
    if (const size_t any = text.find("any"); any != std::string::npos) {
      text.replace(any, 3, "0.0.0.0");
    }
    const Result<AddrPort> target = AddrPort::Parse(text);
    if (!target) return Fail("parse dns-hijack url error: {}", target.error());
    targets.push_back(*target);
  }
  for (const auto* list : {&config.inet4_address, &config.inet6_address}) {
    for (const IpPrefix& prefix : *list) {
      const IpAddr server = prefix.addr().Next();
      if (!server.IsValid()) continue;
      if (dns_servers != nullptr) dns_servers->push_back(server.ToString());
      targets.push_back({server, 53});
    }
  }
  return targets;
}

Result<platform::TunOptions> DriverOptions(const listener::Tun& config) {
  platform::TunOptions options{
      .name = config.device,
      .mtu = config.mtu == 0 ? 9000 : config.mtu,
      .gso = config.gso,
      .inet4_address = config.inet4_address,
      .inet6_address = config.inet6_address,
      .auto_route = config.auto_route,
      .table_index = config.iproute2_table_index == 0 ? 2022 : config.iproute2_table_index,
      .rule_index = config.iproute2_rule_index == 0 ? 9000 : config.iproute2_rule_index,
      .strict_route = config.strict_route,
      .output_mark =
          config.auto_redirect_output_mark == 0 ? 0x2024 : config.auto_redirect_output_mark,
      .include_interface = config.include_interface,
      .exclude_interface = config.exclude_interface,
      .file_descriptor = config.file_descriptor,
  };
  SplitFamilies({&config.route_address, &config.inet4_route_address, &config.inet6_route_address},
                options.inet4_route_address, options.inet6_route_address);
  SplitFamilies({&config.route_exclude_address, &config.inet4_route_exclude_address,
                 &config.inet6_route_exclude_address},
                options.inet4_route_exclude_address, options.inet6_route_exclude_address);
  // Both the choice of family and the stored address use the unmapped form, so an IPv4-mapped
  // address lands among the IPv4 ones.
  for (const IpAddr& address : config.loopback_address) {
    (address.Unmap().Is4() ? options.inet4_loopback_address : options.inet6_loopback_address)
        .push_back(address.Unmap());
  }
  options.include_uid =
      TRY(Ranges(config.include_uid, config.include_uid_range, false, "parse include_uid_range"));
  options.exclude_uid =
      TRY(Ranges(config.exclude_uid, config.exclude_uid_range, false, "parse exclude_uid_range"));
  options.exclude_src_port = TRY(Ranges(config.exclude_src_port, config.exclude_src_port_range,
                                        true, "parse exclude_src_port_range"));
  options.exclude_dst_port = TRY(Ranges(config.exclude_dst_port, config.exclude_dst_port_range,
                                        true, "parse exclude_dst_port_range"));
  for (const auto& [list, what] :
       {std::pair{&config.include_mac_address, "parse include_mac_address"},
        std::pair{&config.exclude_mac_address, "parse exclude_mac_address"}}) {
    for (const std::string& text : *list) {
      // Only the check counts here: the parsed bytes are dropped, and a malformed address fails
      // the conversion.
      TRY(ParseHardwareAddress(text), what);
    }
  }
  return options;
}

Result<StackTimeouts> TimeoutsOf(const listener::Tun& config) {
  const auto read = [](std::string_view key, int64_t seconds,
                       int64_t fallback) -> Result<Duration> {
    // A value out of range is an error and is not clamped. The test comes before the fallback, so
    // -1 fails while 0 gives the default, 300 seconds for UDP and 10 for ICMP.
    if (seconds < 0 || seconds > kLongestTimeout) {
      return Fail("{} {}: must be from 0 to {} seconds", key, seconds, kLongestTimeout);
    }
    return std::chrono::seconds(seconds == 0 ? fallback : seconds);
  };
  return StackTimeouts{.udp = TRY(read("udp-timeout", config.udp_timeout, 300)),
                       .icmp = TRY(read("icmp-timeout", config.icmp_timeout, 10))};
}

}  // namespace kestrune::tun
