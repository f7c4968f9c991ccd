// The choices that the configuration's settings name.
#pragma once

#include "core/Corvane/constant/enum_text.h"

namespace kestrune {

// How a destination relates to the engine's DNS. kMapping: its name was found again from a real
// address that the engine answered. kHosts is never read from a setting.
enum class DNSMode { kNormal, kFakeIP, kMapping, kHosts };
enum class DNSPrefer { kDualStack, kIPv4Only, kIPv6Only, kIPv4Prefer, kIPv6Prefer };
enum class FilterMode { kBlackList, kWhiteList, kRule };
enum class TUNStack { kGVisor, kSystem, kMixed };
enum class TunnelMode : int32_t { kGlobal, kRule, kDirect };

std::string_view ToString(DNSMode mode);
std::string_view ToString(DNSPrefer prefer);
std::string_view ToString(FilterMode mode);
std::string_view ToString(TUNStack stack);
std::string_view ToString(TunnelMode mode);

Status UnmarshalText(std::string_view text, DNSMode& mode);
// Any unknown text means both stacks.
Status UnmarshalText(std::string_view text, DNSPrefer& prefer);
Status UnmarshalText(std::string_view text, FilterMode& mode);
Status UnmarshalText(std::string_view text, TUNStack& stack);
Status UnmarshalText(std::string_view text, TunnelMode& mode);

}  // namespace kestrune
