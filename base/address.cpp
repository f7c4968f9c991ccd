#include "base/address.h"

#include <charconv>
#include <optional>

namespace kestrune {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// One less than the zone array holds, so that a zero byte always ends the text zone() reads.
constexpr size_t kMaxZone = 15;

std::optional<unsigned> ParseNumber(std::string_view text, unsigned max, int base = 10) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "80x" stops early and an empty text is an error. from_chars
  // takes no leading space or plus sign either.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Leading zeros are refused, because other programs read them as octal.
std::optional<unsigned> ParseDecimal(std::string_view text, unsigned max) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return ParseNumber(text, max);
}

bool ParseV4(std::string_view text, MutableBytes out) {
  for (size_t i = 0; i < 4; ++i) {
    // The last octet takes all that is left, so "1.2.3.4.5" fails on "4.5". Octets read before a
    // failure stay in `out`.
    const size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    const auto octet = ParseDecimal(text.substr(0, end), 255);
    if (!octet) return false;
    out[i] = static_cast<uint8_t>(*octet);
    if (i < 3) text.remove_prefix(end + 1);
  }
  return true;
}

// The groups on one side of "::". Gives the count of bytes.
std::optional<size_t> ParseGroups(std::string_view text, bool may_end_in_v4, MutableBytes out) {
  // No groups is a valid side: "::1" has an empty head.
  if (text.empty()) return 0;
  for (size_t size = 0;; size += 2) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    // A dotted IPv4 ending takes the place of two groups, so it must come last and find four bytes
    // free.
    if (last && may_end_in_v4 && size + 4 <= out.size() && ParseV4(group, out.subspan(size))) {
      return size + 4;
    }
    const auto value = ParseNumber(group, 0xffff, 16);
    // The length is tested apart from the value, since "00001" would fit in 16 bits. The size test
    // refuses a ninth group.
    if (!value || group.size() > 4 || size + 2 > out.size()) return std::nullopt;
    StoreBigEndian<uint16_t>(out.subspan(size), static_cast<uint16_t>(*value));
    if (last) return size + 2;
    text.remove_prefix(colon + 1);
  }
}

bool ParseV6(std::string_view text, std::array<uint8_t, 16>& out) {
  const size_t gap = text.find("::");
  // Without a gap the text must give all eight groups by itself.
  if (gap == std::string_view::npos) return ParseGroups(text, true, out) == out.size();
  std::array<uint8_t, 16> tail;
  const auto head_size = ParseGroups(text.substr(0, gap), false, out);
  const auto tail_size = ParseGroups(text.substr(gap + 2), true, tail);
  // The gap must stand for at least one group, so the two sides may fill at most 14 bytes. A
  // second "::" has already failed as an empty group in the tail.
  if (!head_size || !tail_size || *head_size + *tail_size >= out.size()) return false;
  // The head is in place already, and the tail moves to the end. The bytes between rely on the
  // caller's array being zeroed: "fe80::1" fills bytes 0-1 and 14-15.
  std::copy_n(tail.begin(), *tail_size, out.end() - *tail_size);
  return true;
}

std::string FormatV6(ByteView bytes) {
  const auto group = [&](int i) { return LoadBigEndian<uint16_t>(bytes.subspan(2 * i)); };
  int gap = -1;
  // Starting at 1 keeps a single zero group written out, and the strict comparison below lets the
  // first of equal runs win: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
  int gap_length = 1;
  for (int i = 0, run = 0; i < 8; ++i) {
    run = group(i) == 0 ? run + 1 : 0;
    if (run > gap_length) gap = i - run + 1, gap_length = run;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == gap) {
      text += "::";
      i += gap_length - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", group(i));
  }
  return text;
}

// The address with every bit behind the first `bits` set or cleared.
IpAddr WithHostBits(const IpAddr& addr, int bits, bool set) {
  std::array<uint8_t, 16> bytes;
  const size_t size = CopyBytes(bytes, addr.bytes());
  for (size_t i = 0; i < size; ++i, bits -= 8) {
    const auto host = static_cast<uint8_t>(0xff >> std::clamp(bits, 0, 8));
    bytes[i] = set ? bytes[i] | host : bytes[i] & ~host;
  }
  return IpAddr::FromBytes(ByteView(bytes).first(size));
}

}  // namespace

IpAddr IpAddr::FromBytes(ByteView bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return {};
  IpAddr addr;
  addr.size_ = static_cast<uint8_t>(CopyBytes(addr.bytes_, bytes));
  return addr;
}

IpAddr IpAddr::ParseOrNone(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  // Only IPv6 has colons, so a host name usually fails at its first octet. An IPv4 address with a
  // zone is refused there too.
  if (text.find(':') == std::string_view::npos) {
    return ParseV4(text, bytes) ? IpAddr(4, bytes) : IpAddr();
  }
  std::string_view zone;
  if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    // Unsigned, so that the bytes of non-ASCII names do not count as negative. A zero byte is
    // refused as well; it would cut the zone short.
    const auto is_control = [](unsigned char c) { return c < ' '; };
    if (zone.empty() || zone.size() > kMaxZone) return {};
    if (std::any_of(zone.begin(), zone.end(), is_control)) return {};
  }
  return ParseV6(text, bytes) ? IpAddr(16, bytes).WithZone(zone) : IpAddr();
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  const IpAddr addr = ParseOrNone(text);
  if (!addr.IsValid()) return Fail("invalid IP address \"{}\"", text);
  return addr;
}

bool IpAddr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

std::array<uint8_t, 16> IpAddr::As16() const {
  // None yields sixteen zeros, just as "::" does.
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> mapped;
  // The inner copy returns 12, which places the IPv4 bytes right behind the prefix.
  CopyBytes(MutableBytes(mapped).subspan(CopyBytes(mapped, kMappedPrefix)), bytes());
  return mapped;
}

IpAddr IpAddr::Unmap() const { return Is4In6() ? FromBytes(bytes().last(4)) : *this; }

IpAddr IpAddr::WithZone(std::string_view zone) const {
  // Starts from an empty zone, so the old one is dropped and the rest of the array stays zero. A
  // longer zone is cut to 15 characters; IPv4 takes none.
  IpAddr addr(size_, bytes_);
  if (Is6()) zone.copy(addr.zone_.data(), kMaxZone);
  return addr;
}

bool IpAddr::IsUnspecified() const { return IsValid() && bytes_ == std::array<uint8_t, 16>{}; }

bool IpAddr::IsLoopback() const {
  const IpAddr addr = Unmap();
  return addr.Is4() ? addr.bytes_[0] == 127 : addr.Is6() && addr.Prev().IsUnspecified();
}

bool IpAddr::IsPrivate() const {
  const IpAddr addr = Unmap();
  const auto& b = addr.bytes_;
  // Covers fc00::/7. None has zero bytes and so gives false.
  if (!addr.Is4()) return (b[0] & 0xfe) == 0xfc;
  // The mask 0xf0 admits 172.16 to 172.31.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool IpAddr::IsMulticast() const {
  const IpAddr addr = Unmap();
  return addr.Is4() ? (addr.bytes_[0] & 0xf0) == 0xe0 : addr.bytes_[0] == 0xff;
}

bool IpAddr::IsLinkLocalUnicast() const {
  const IpAddr addr = Unmap();
  const auto& b = addr.bytes_;
  // The IPv6 mask keeps ten bits: fe80 to febf.
  return addr.Is4() ? b[0] == 169 && b[1] == 254 : b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IpAddr::IsLinkLocalMulticast() const {
  const IpAddr addr = Unmap();
  const auto& b = addr.bytes_;
  // Only the scope nibble is compared, so ff02:: and ff12:: both match.
  return addr.Is4() ? b[0] == 224 && b[1] == 0 && b[2] == 0 : b[0] == 0xff && (b[1] & 0x0f) == 2;
}

bool IpAddr::IsGlobalUnicast() const {
  const IpAddr addr = Unmap();
  return addr.IsValid() && !addr.IsUnspecified() && addr != V4(255, 255, 255, 255) &&
         !addr.IsLoopback() && !addr.IsMulticast() && !addr.IsLinkLocalUnicast();
}

IpAddr IpAddr::Next() const {
  IpAddr next = *this;
  for (size_t i = size_; i-- > 0;) {
    if (++next.bytes_[i] != 0) return next;
  }
  return {};
}

IpAddr IpAddr::Prev() const {
  IpAddr previous = *this;
  for (size_t i = size_; i-- > 0;) {
    if (previous.bytes_[i]-- != 0) return previous;
  }
  return {};
}

std::string IpAddr::ToString() const {
  if (!IsValid()) return "invalid IP";
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  const std::string text = Is4In6() ? "::ffff:" + Unmap().ToString() : FormatV6(bytes_);
  return zone().empty() ? text : fmt::format("{}%{}", text, zone());
}

// The zone is left out, so addresses that differ only in it share a hash yet compare unequal.
size_t IpAddr::Hash() const { return std::hash<std::string_view>()(AsText(bytes())); }

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  const HostPort parts = TRY(SplitHostPort(text));
  const IpAddr addr = TRY(IpAddr::Parse(parts.host));
  const uint16_t port = TRY(ParsePort(parts.port));
  return AddrPort{addr, port};
}

std::string AddrPort::ToString() const {
  return IsValid() ? JoinHostPort(addr.ToString(), port) : "invalid AddrPort";
}

IpPrefix::IpPrefix(IpAddr addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  // The zone is dropped so that it cannot make equal prefixes differ.
  addr_ = addr.WithZone({});
  bits_ = bits;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  if (const size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    const IpAddr addr = IpAddr::ParseOrNone(text.substr(0, slash));
    const auto bits = ParseDecimal(text.substr(slash + 1), addr.BitLen());
    // None has a BitLen of 0, so "x/0" gets past the bits test and only IsValid stops it. A zone
    // is refused here, while the constructor drops it.
    if (addr.IsValid() && addr.zone().empty() && bits) return IpPrefix(addr, *bits);
  }
  return Fail("invalid CIDR address: {}", text);
}

IpPrefix IpPrefix::Masked() const { return {WithHostBits(addr_, bits_, false), bits_}; }

IpPrefix IpPrefix::Unmap() const {
  constexpr int kMappedBits = 96;
  // A prefix shorter than 96 bits also covers addresses that are not mapped, so no IPv4 prefix
  // equals it.
  if (bits_ < kMappedBits || !addr_.Is4In6()) return *this;
  return {addr_.Unmap(), bits_ - kMappedBits};
}

IpAddr IpPrefix::Last() const { return WithHostBits(addr_, bits_, true); }

bool IpPrefix::Contains(const IpAddr& addr) const {
  if (!IsValid() || addr.BitLen() != addr_.BitLen()) return false;
  const ByteView ours = addr_.bytes();
  const ByteView theirs = addr.bytes();
  const int whole = bits_ / 8;
  for (int i = 0; i < whole; ++i) {
    if (ours[i] != theirs[i]) return false;
  }
  // On a byte boundary nothing is left to compare, and the test must come first: for a /32,
  // ours[4] lies past the end. For a /20 the shift by 4 leaves the upper half of the third byte.
  return bits_ % 8 == 0 || (ours[whole] ^ theirs[whole]) >> (8 - bits_ % 8) == 0;
}

std::string IpPrefix::ToString() const {
  return IsValid() ? fmt::format("{}/{}", addr_, bits_) : "invalid Prefix";
}

NetAddr NetAddr::FromHost(std::string_view host, uint16_t port) {
  NetAddr addr(AddrPort{IpAddr::ParseOrNone(host), port});
  // An endpoint keeps its text empty, so two spellings of one IPv6 address compare equal. A name
  // still has its port in endpoint_, beside an address of none.
  if (!addr.IsEndpoint()) addr.text_ = host;
  return addr;
}

NetAddr NetAddr::Opaque(std::string text) {
  NetAddr addr;
  addr.text_ = std::move(text);
  addr.opaque_ = true;
  return addr;
}

Result<NetAddr> NetAddr::Parse(std::string_view text) {
  const HostPort parts = TRY(SplitHostPort(text));
  const uint16_t port = TRY(ParsePort(parts.port));
  return FromHost(parts.host, port);
}

std::string NetAddr::Host() const { return IsEndpoint() ? ip().ToString() : text_; }

std::string NetAddr::ToString() const { return opaque_ ? text_ : JoinHostPort(Host(), port()); }

Result<HostPort> SplitHostPort(std::string_view text) {
  const auto refuse = [&](std::string_view why) { return Fail("address {}: {}", text, why); };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (text.starts_with('[')) {
    const size_t bracket = text.find(']');
    if (bracket == std::string_view::npos) return refuse("missing ']' in address");
    // The last colon must follow the bracket directly. In "[::1]" it lies inside, so the port is
    // missing; in "[::1]:80:90" it comes too late.
    if (bracket + 1 != colon) {
      return refuse(text.substr(bracket + 1).starts_with(':') ? "too many colons in address"
                                                              : "missing port in address");
    }
    host = text.substr(1, bracket - 1);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, "::1" could not be told from a host ":" with port 1.
    return refuse("too many colons in address");
  }
  for (const std::string_view part : {host, port}) {
    if (part.find('[') != std::string_view::npos) return refuse("unexpected '[' in address");
    if (part.find(']') != std::string_view::npos) return refuse("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A zone stays inside the brackets: "[fe80::1%eth0]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

Result<uint16_t> ParsePort(std::string_view text) {
  // Unlike octets, ports may have leading zeros: "080" is 80. An empty port is refused.
  const auto port = ParseNumber(text, 65535);
  if (!port) return Fail("invalid port \"{}\"", text);
  return static_cast<uint16_t>(*port);
}

}  // namespace kestrune
