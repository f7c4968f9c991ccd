// Rules that ask whether a field of the connection's record is among the listed values.
#include "base/text.h"
#include "core/Corvane/common/ranges.h"
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

using enum RuleType;

// The number type T is that of the field, so that the ranges can be checked against it directly.
template <typename T>
Result<IntRanges<T>> ParseRanges(const RuleSource& source) {
  auto ranges = TRY(NewUnsignedRanges<T>(source.line.payload), "payloadRule error");
  // An empty list would match everything, which only "*" may ask for.
  if (ranges.empty() && source.line.payload != "*") return Fail("payloadRule error");
  return ranges;
}

// The test holds its own copy of the ranges, since `source` merely refers to the line and may not
// outlive the building of the rule.
template <typename T>
RulePtr InRanges(const RuleSource& source, T Metadata::*field, IntRanges<T> ranges) {
  const auto test = [field, ranges](Metadata& metadata, const RuleMatchHelper&) {
    return ranges.Check(metadata.*field);
  };
  return NewRule(source, {test, source.line.payload});
}

// Compares for plain equality, so case counts. A caller that wants otherwise must bring the values
// into the field's form first, as NewInType does.
template <typename T>
RulePtr AmongValues(const RuleSource& source, T Metadata::*field, std::vector<T> values,
                    std::string payload) {
  const auto test = [field, values](Metadata& metadata, const RuleMatchHelper&) {
    return std::count(values.begin(), values.end(), metadata.*field) > 0;
  };
  return NewRule(source, {test, std::move(payload)});
}

// Blanks around an item are dropped, so "a / b" gives "a" and "b". An item with nothing left, as
// in "a//b", makes the whole rule fail.
Result<std::vector<std::string>> ParseItems(std::string_view payload) {
  std::vector<std::string> items;
  for (const std::string_view item : Split(payload, "/")) {
    if (items.emplace_back(Trim(item)).empty()) return Fail("payloadRule error: empty item");
  }
  return items;
}

}  // namespace

Result<RulePtr> NewPort(const RuleSource& source) {
  auto ports = TRY(ParseRanges<uint16_t>(source));
  // Any type other than the two named here reads the inbound port.
  const auto field = source.type == kSrcPort   ? &Metadata::src_port
                     : source.type == kDstPort ? &Metadata::dst_port
                                               : &Metadata::in_port;
  return InRanges(source, field, std::move(ports));
}

Result<RulePtr> NewDSCP(const RuleSource& source) {
  auto values = TRY(ParseRanges<uint8_t>(source));
  for (const auto& range : values) {
    // The field has six bits but is held in eight, so the number type alone would let 64 to 255
    // through. A range of 40-64 fails by its end. For "*" there is no range to check.
    if (range.End() > 63) return Fail("DSCP couldn't be negative or exceed 63");
  }
  return InRanges(source, &Metadata::dscp, std::move(values));
}

Result<RulePtr> NewUid(const RuleSource& source) {
  const auto users = TRY(ParseRanges<uint32_t>(source));
  const auto test = [users](Metadata& metadata, const RuleMatchHelper& helper) {
    // Must run before the record is read, since the lookup is what fills in the owner. A uid of 0
    // then counts if a process name came with it.
    if (helper.find_process) helper.find_process();
    // 0 is also what the record holds when the owner is unknown.
    return (metadata.uid != 0 || !metadata.process.empty()) && users.Check(metadata.uid);
  };
  return NewRule(source, {test, source.line.payload});
}

Result<RulePtr> NewLabelRule(const RuleSource& source) {
  auto labels = TRY(ParseItems(source.line.payload));
  // Any type other than the two named here reads rematch_name.
  const auto field = source.type == kInUser   ? &Metadata::in_user
                     : source.type == kInName ? &Metadata::in_name
                                              : &Metadata::rematch_name;
  return AmongValues(source, field, std::move(labels), source.line.payload);
}

Result<RulePtr> NewInType(const RuleSource& source) {
  // Upper case serves three purposes: it is compared with "SOCKS", handed to ParseType and shown
  // as the payload.
  const std::string payload = ToUpper(source.line.payload);
  const auto keywords = TRY(ParseItems(payload));
  std::vector<InboundType> types;
  for (const std::string& keyword : keywords) {
    if (keyword == "SOCKS") {
      // One keyword stands for two types, so "socks" alone matches connections of either version.
      types.insert(types.end(), {InboundType::kSocks4, InboundType::kSocks5});
    } else {
      const InboundType type = TRY(ParseType(keyword));
      types.push_back(type);
    }
  }
  return AmongValues(source, &Metadata::type, std::move(types), payload);
}

Result<RulePtr> NewNetworkType(const RuleSource& source) {
  const std::string name = ToLower(source.line.payload);
  if (name != "tcp" && name != "udp") return Fail("unsupported network type, only TCP/UDP");
  // The list has one value, and the payload is shown in lower case however it was written: "TCP"
  // becomes "tcp".
  return AmongValues(source, &Metadata::network, {name == "tcp" ? NetWork::kTcp : NetWork::kUdp},
                     name);
}

}  // namespace kestrune::rules
