/*
 * Holds sets of IP addresses as number ranges, 32 bits wide for IPv4 and 128 for IPv6. Adding only
 * appends; Merge then sorts the ranges and joins them, and lookups depend on that, so it must run
 * after the last addition and before the first IsContain. Merged ranges can be visited as prefixes
 * or written in a binary form, which ReadBin checks and merges again.
 */
#include "core/Corvane/component/cidr/ip_cidr_set.h"

#include <algorithm>

namespace kestrune::cidr {
namespace {

constexpr uint8_t kBinaryVersion = 1;

using Wide = unsigned __int128;

template <typename Number>
IpAddr ToAddr(Number number) {
  std::array<uint8_t, sizeof(Number)> bytes;
  StoreBigEndian<Number>(bytes, number);
  return IpAddr::FromBytes(bytes);
}

template <typename Number>
void MergeRanges(std::vector<std::pair<Number, Number>>& ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end());
  auto last = ranges.begin();
  for (auto next = last + 1; next != ranges.end(); ++next) {
    // Ranges that overlap or touch are joined: 10-20, 21-30 and 40-50 become 10-30 and 40-50. The
    // subtraction is reached only when next starts past last, so it can't wrap, whereas
    // last->second + 1 would at the largest address.
    if (next->first <= last->second || next->first - last->second == 1) {
      // The earlier range may reach further, as 10-50 does before 20-30.
      last->second = std::max(last->second, next->second);
    } else {
      *++last = *next;
    }
  }
  ranges.erase(last + 1, ranges.end());
  ranges.shrink_to_fit();
}

template <typename Number>
bool Holds(const std::vector<std::pair<Number, Number>>& ranges, const IpAddr& addr) {
  const auto number = LoadBigEndian<Number>(addr.bytes());
  // A binary search for the first range that starts past the number; only the one before it can
  // hold it. For 25 in 10-20 and 30-40 that is 10-20, which ends too soon.
  const auto after = std::partition_point(ranges.begin(), ranges.end(),
                                          [&](const auto& range) { return range.first <= number; });
  return after != ranges.begin() && number <= (after - 1)->second;
}

template <typename Number>
bool VisitPrefixes(const std::vector<std::pair<Number, Number>>& ranges,
                   const std::function<bool(const IpPrefix&)>& visit) {
  for (auto [from, to] : ranges) {
    while (true) {
      // The largest aligned block that starts here and fits.
      int bits = sizeof(Number) * 8;
      Number host_mask = 0;
      // Doubles the block while its start stays aligned and its end stays within the range.
      // Addresses 1 to 6 come out as 1/32, 2/31, 4/31 and 6/32. The test of bits ends the loop for
      // the whole address space, where the mask can't grow any more.
      for (Number wider = 1; bits > 0 && !(from & wider) && (from | wider) <= to; --bits) {
        host_mask = wider;
        wider = wider << 1 | 1;
      }
      if (!visit(IpPrefix(ToAddr(from), bits))) return false;
      // Leaves before the addition, which would wrap to 0 for a range that ends at the largest
      // address.
      if ((from | host_mask) == to) break;
      from = (from | host_mask) + 1;
    }
  }
  return true;
}

}  // namespace

Status IpCidrSet::AddIpCidr(const IpPrefix& prefix) {
  if (!prefix.IsValid()) return Fail("not valid ipcidr range: {}", prefix);
  AddRange(prefix.Masked().addr(), prefix.Last());
  return {};
}

Status IpCidrSet::AddIpCidrForString(std::string_view prefix) {
  const IpPrefix parsed = TRY(IpPrefix::Parse(prefix));
  return AddIpCidr(parsed);
}

void IpCidrSet::AddRange(const IpAddr& from, const IpAddr& to) {
  // A range with just one IPv4 end is kept in the 128-bit form.
  if (from.Is4() && to.Is4()) {
    v4_.emplace_back(LoadBigEndian<uint32_t>(from.bytes()), LoadBigEndian<uint32_t>(to.bytes()));
  } else {
    v6_.emplace_back(LoadBigEndian<Wide>(from.As16()), LoadBigEndian<Wide>(to.As16()));
  }
}

void IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
}

bool IpCidrSet::IsContain(const IpAddr& addr) const {
  // An address of neither family, such as a text that didn't parse, is in no set.
  return addr.Is4() ? Holds(v4_, addr) : addr.Is6() && Holds(v6_, addr);
}

bool IpCidrSet::IsContainForString(std::string_view addr) const {
  return IsContain(IpAddr::ParseOrNone(addr));
}

void IpCidrSet::Foreach(const std::function<bool(const IpPrefix&)>& visit) const {
  // IPv6 follows only if the visitor didn't stop during IPv4.
  if (VisitPrefixes(v4_, visit)) VisitPrefixes(v6_, visit);
}

void IpCidrSet::WriteBin(ByteWriter& writer) const {
  writer.U8(kBinaryVersion).U64(v4_.size() + v6_.size());
  // IPv4 ends are widened to 16 bytes, so a record is 32 bytes in either family.
  for (const auto& [from, to] : v4_) writer.Put(ToAddr(from).As16()).Put(ToAddr(to).As16());
  for (const auto& [from, to] : v6_) writer.Put(ToAddr(from).As16()).Put(ToAddr(to).As16());
}

Result<IpCidrSet> IpCidrSet::ReadBin(ByteReader& reader) {
  const uint8_t version = TRY(reader.U8());
  if (version != kBinaryVersion) return Fail("version is invalid");
  // As a signed number, a count of 2^63 or more turns negative and is refused below along with
  // zero. Nothing is reserved by the count, so one that is too large just fails when the input
  // runs out.
  const auto count = static_cast<int64_t>(TRY(reader.U64()));
  if (count < 1) return Fail("length is invalid");
  IpCidrSet set;
  for (int64_t i = 0; i < count; ++i) {
    const ByteView range = TRY(reader.Take(32));
    const IpAddr from = IpAddr::FromBytes(range.first(16));
    const IpAddr to = IpAddr::FromBytes(range.last(16));
    if (to < from) return Fail("range is invalid");
    // Undoes the widening, so that IPv4 ranges return to the list where IPv4 lookups search.
    set.AddRange(from.Unmap(), to.Unmap());
  }
  // Makes the set searchable whatever the order of the records.
  set.Merge();
  return set;
}

}  // namespace kestrune::cidr
