// The keys of an entry of `proxy-groups`, with what the parse made of them.
#pragma once

#include "base/record.h"
#include "core/Corvane/adapter/provider/name_filter.h"
#include "core/Corvane/constant/provider.h"

namespace kestrune::outboundgroup {

struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  int interval = 0;  // seconds
  int timeout = 0;   // milliseconds
  int max_failed_times = 0;
  std::string empty_fallback;
  bool lazy = true;
  bool disable_udp = false;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string expected_status;
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  bool hidden = false;
  std::string icon;

  static void Describe(FieldTable<GroupCommonOption>& field);
};

// Where a group's members come from.
struct MemberSources {
  std::vector<ProxyProviderPtr> providers;
  provider::NamePatterns filters;
  provider::NamePatterns exclude_filters;
  ProxyPtr empty_fallback;  // stands in while there is no member
};

}  // namespace kestrune::outboundgroup
