#include "core/Corvane/listener/config/tun.h"

#include <algorithm>

namespace kestrune::listener {

void Tun::Describe(FieldTable<Tun>& field) {
  field("enable", &Tun::enable);
  field("device", &Tun::device);
  field("stack", &Tun::stack);
  field("dns-hijack", &Tun::dns_hijack);
  field("auto-route", &Tun::auto_route);
  field("auto-detect-interface", &Tun::auto_detect_interface);
  field("mtu", &Tun::mtu, kOmitEmpty);
  field("gso", &Tun::gso, kOmitEmpty);
  field("gso-max-size", &Tun::gso_max_size, kOmitEmpty);
  field("inet4-address", &Tun::inet4_address, kOmitEmpty);
  field("inet6-address", &Tun::inet6_address, kOmitEmpty);
  field("iproute2-table-index", &Tun::iproute2_table_index, kOmitEmpty);
  field("iproute2-rule-index", &Tun::iproute2_rule_index, kOmitEmpty);
  field("auto-redirect", &Tun::auto_redirect, kOmitEmpty);
  field("auto-redirect-input-mark", &Tun::auto_redirect_input_mark, kOmitEmpty);
  field("auto-redirect-output-mark", &Tun::auto_redirect_output_mark, kOmitEmpty);
  field("auto-redirect-iproute2-fallback-rule-index",
        &Tun::auto_redirect_iproute2_fallback_rule_index, kOmitEmpty);
  field("loopback-address", &Tun::loopback_address, kOmitEmpty);
  field("strict-route", &Tun::strict_route, kOmitEmpty);
  field("route-address", &Tun::route_address, kOmitEmpty);
  field("route-address-set", &Tun::route_address_set, kOmitEmpty);
  field("route-exclude-address", &Tun::route_exclude_address, kOmitEmpty);
  field("route-exclude-address-set", &Tun::route_exclude_address_set, kOmitEmpty);
  field("include-interface", &Tun::include_interface, kOmitEmpty);
  field("exclude-interface", &Tun::exclude_interface, kOmitEmpty);
  field("include-uid", &Tun::include_uid, kOmitEmpty);
  field("include-uid-range", &Tun::include_uid_range, kOmitEmpty);
  field("exclude-uid", &Tun::exclude_uid, kOmitEmpty);
  field("exclude-uid-range", &Tun::exclude_uid_range, kOmitEmpty);
  field("exclude-src-port", &Tun::exclude_src_port, kOmitEmpty);
  field("exclude-src-port-range", &Tun::exclude_src_port_range, kOmitEmpty);
  field("exclude-dst-port", &Tun::exclude_dst_port, kOmitEmpty);
  field("exclude-dst-port-range", &Tun::exclude_dst_port_range, kOmitEmpty);
  field("include-android-user", &Tun::include_android_user, kOmitEmpty);
  field("include-package", &Tun::include_package, kOmitEmpty);
  field("exclude-package", &Tun::exclude_package, kOmitEmpty);
  field("include-mac-address", &Tun::include_mac_address, kOmitEmpty);
  field("exclude-mac-address", &Tun::exclude_mac_address, kOmitEmpty);
  field("endpoint-independent-nat", &Tun::endpoint_independent_nat, kOmitEmpty);
  field("udp-timeout", &Tun::udp_timeout, kOmitEmpty);
  field("icmp-timeout", &Tun::icmp_timeout, kOmitEmpty);
  field("disable-icmp-forwarding", &Tun::disable_icmp_forwarding, kOmitEmpty);
  field("file-descriptor", &Tun::file_descriptor);
  field("inet4-route-address", &Tun::inet4_route_address, kOmitEmpty);
  field("inet6-route-address", &Tun::inet6_route_address, kOmitEmpty);
  field("inet4-route-exclude-address", &Tun::inet4_route_exclude_address, kOmitEmpty);
  field("inet6-route-exclude-address", &Tun::inet6_route_exclude_address, kOmitEmpty);
  field("recvmsgx", &Tun::recvmsgx, kOmitEmpty);
  field("sendmsgx", &Tun::sendmsgx, kOmitEmpty);
}

}  // namespace kestrune::listener

namespace kestrune::listener {

void Tun::Sort() {
  const auto sort = [](auto&... lists) { (std::sort(lists.begin(), lists.end()), ...); };
  sort(dns_hijack, inet4_address, inet6_address, route_address, route_address_set,
       route_exclude_address, route_exclude_address_set, include_interface, exclude_interface,
       include_uid, include_uid_range, exclude_uid, exclude_uid_range, include_android_user,
       include_package, exclude_package, include_mac_address, exclude_mac_address,
       inet4_route_address, inet6_route_address, inet4_route_exclude_address,
       inet6_route_exclude_address);
}

}  // namespace kestrune::listener
