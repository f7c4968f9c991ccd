// The settings of the virtual network adapter. The defaults of the `tun` section are the
// configuration's business.
#pragma once

#include "base/address.h"
#include "base/record.h"
#include "core/Corvane/constant/modes.h"

namespace kestrune::listener {

struct Tun {
  bool enable = false;
  std::string device;
  TUNStack stack = TUNStack::kGVisor;
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  uint32_t mtu = 0;
  bool gso = false;
  uint32_t gso_max_size = 0;
  std::vector<IpPrefix> inet4_address;
  std::vector<IpPrefix> inet6_address;
  int iproute2_table_index = 0;
  int iproute2_rule_index = 0;
  bool auto_redirect = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  int auto_redirect_iproute2_fallback_rule_index = 0;
  std::vector<IpAddr> loopback_address;
  bool strict_route = false;
  std::vector<IpPrefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<IpPrefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<uint32_t> include_uid;
  std::vector<std::string> include_uid_range;
  std::vector<uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  std::vector<uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<int> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::vector<std::string> include_mac_address;
  std::vector<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  int64_t udp_timeout = 0;   // seconds
  int64_t icmp_timeout = 0;  // seconds
  bool disable_icmp_forwarding = false;
  int file_descriptor = 0;
  std::vector<IpPrefix> inet4_route_address;
  std::vector<IpPrefix> inet6_route_address;
  std::vector<IpPrefix> inet4_route_exclude_address;
  std::vector<IpPrefix> inet6_route_exclude_address;
  bool recvmsgx = false;
  bool sendmsgx = false;

  static void Describe(FieldTable<Tun>& field);

  // Puts the lists whose order means nothing in order, so that Equal does not see it. The loopback
  // addresses and the port exclusions keep theirs.
  void Sort();
  // Whether a running adapter may stay as it is: every field, the port exclusions included.
  bool Equal(const Tun& other) const { return *this == other; }
  friend bool operator==(const Tun&, const Tun&) = default;
};

}  // namespace kestrune::listener
