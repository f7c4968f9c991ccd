#include "core/Corvane/transport/sudoku/address.h"

#include "base/address.h"

namespace kestrune::sudoku {

Result<Bytes> EncodeAddress(std::string_view host_port) {
  const HostPort split = TRY(SplitHostPort(host_port));
  const uint16_t port = TRY(ParsePort(split.port));
  std::string_view host = split.host;
  // Only an IPv6 literal has a zone; a "%" in anything else stays part of the name.
  if (const size_t zone = host.find('%'); zone != std::string_view::npos) {
    if (IpAddr::ParseOrNone(host.substr(0, zone)).IsValid() &&
        host.substr(0, zone).find(':') != std::string_view::npos) {
      host = host.substr(0, zone);
    }
  }
  ByteWriter out;
  if (const IpAddr ip = IpAddr::ParseOrNone(host); ip.IsValid()) {
    const IpAddr plain = ip.Unmap();
    out.U8(plain.Is4() ? 1 : 4).Put(plain.bytes());
  } else {
    if (host.size() > 255) return Fail("domain too long");
    out.U8(3).U8(uint8_t(host.size())).Put(host);
  }
  out.U16(port);
  return out.Take();
}

Result<std::string> DecodeAddress(ByteReader& reader) {
  const uint8_t type = TRY(reader.U8());
  std::string host;
  switch (type) {
    case 1:
    case 4: {
      const IpAddr ip = IpAddr::FromBytes(TRY(reader.Take(type == 1 ? 4 : 16))).Unmap();
      host = ip.ToString();
      break;
    }
    case 3:
      host = AsText(TRY(reader.Prefixed(1)));
      break;
    default:
      return Fail("unknown address type: {}", type);
  }
  const uint16_t port = TRY(reader.U16());
  return JoinHostPort(host, port);
}

}  // namespace kestrune::sudoku
