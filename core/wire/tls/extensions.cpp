#include "core/wire/tls/extensions.h"

#include <set>

#include "base/address.h"
#include "base/text.h"

namespace kestrune::tls {
namespace {

Result<KeyShareEntry> ReadShare(ByteReader& reader) {
  KeyShareEntry share;
  share.group = TRY(reader.U16());
  share.key = ToBytes(TRY(reader.Prefixed(2)));
  return share;
}

}  // namespace

Result<Extensions> Extensions::Read(ByteReader& reader) {
  const ByteView block = TRY(reader.Prefixed(2));
  Extensions extensions;
  std::set<uint16_t> seen;
  for (ByteReader entries(block); !entries.empty();) {
    const uint16_t type = TRY(entries.U16());
    const ByteView body = TRY(entries.Prefixed(2));
    if (!seen.insert(type).second) return Refuse(Alert::kIllegalParameter, "repeated extension");
    extensions.list.push_back({type, ToBytes(body)});
  }
  return extensions;
}

void Extensions::Write(ByteWriter& writer) const {
  writer.Prefixed(2, [&] {
    for (const Extension& entry : list) writer.U16(entry.type).Prefixed(2, entry.body);
  });
}

const Bytes* Extensions::Find(uint16_t type) const {
  for (const Extension& entry : list) {
    if (entry.type == type) return &entry.body;
  }
  return nullptr;
}

void Extensions::Set(uint16_t type, Bytes body) {
  for (Extension& entry : list) {
    if (entry.type != type) continue;
    entry.body = std::move(body);
    return;
  }
  const bool padded = !list.empty() && list.back().type == extension::kPadding;
  list.insert(list.end() - (padded ? 1 : 0), {type, std::move(body)});
}

void Extensions::Remove(uint16_t type) {
  std::erase_if(list, [type](const Extension& entry) { return entry.type == type; });
}

Result<CodeList> ReadCodes(ByteReader& reader, size_t width) {
  const ByteView list = TRY(reader.Prefixed(width));
  CodeList codes;
  for (ByteReader entries(list); !entries.empty();) codes.push_back(TRY(entries.U16()));
  return codes;
}

Result<CodeList> DecodeCodes(ByteView body, size_t width) {
  return Decode(body, "list", [width](ByteReader& reader) { return ReadCodes(reader, width); });
}

Bytes EncodeCodes(std::span<const uint16_t> codes, size_t width) {
  ByteWriter writer;
  writer.Prefixed(width, [&] {
    for (const uint16_t code : codes) writer.U16(code);
  });
  return writer.Take();
}

Result<uint16_t> DecodeCode(ByteView body) {
  return Decode(body, "extension", [](ByteReader& reader) { return reader.U16(); });
}

Bytes EncodeCode(uint16_t code) { return ByteWriter().U16(code).Take(); }

Result<std::string> DecodeServerName(ByteView body) {
  return Decode(body, "server name", [](ByteReader& reader) -> Result<std::string> {
    const ByteView list = TRY(reader.Prefixed(2));
    std::string host;
    for (ByteReader entries(list); !entries.empty();) {
      const uint8_t kind = TRY(entries.U8());
      const ByteView name = TRY(entries.Prefixed(2));
      if (kind == 0 && host.empty()) host = AsText(name);
    }
    return host;
  });
}

Bytes EncodeServerName(std::string_view name) {
  ByteWriter writer;
  return writer.Prefixed(2, [&] { writer.U8(0).Prefixed(2, AsBytes(name)); }).Take();
}

std::string_view NameToSend(std::string_view server_name) {
  if (IpAddr::ParseOrNone(Trim(server_name, "[]")).IsValid()) return {};
  return TrimRight(server_name, ".");
}

Result<std::vector<std::string>> DecodeAlpn(ByteView body) {
  return Decode(body, "ALPN list", [](ByteReader& reader) -> Result<std::vector<std::string>> {
    const ByteView list = TRY(reader.Prefixed(2));
    std::vector<std::string> protocols;
    ByteReader entries(list);
    do {
      const ByteView protocol = TRY(entries.Prefixed(1));
      if (protocol.empty()) return Fail("empty protocol");
      protocols.emplace_back(AsText(protocol));
    } while (!entries.empty());
    return protocols;
  });
}

Bytes EncodeAlpn(const std::vector<std::string>& protocols) {
  ByteWriter writer;
  writer.Prefixed(2, [&] {
    for (const std::string& protocol : protocols) writer.Prefixed(1, AsBytes(protocol));
  });
  return writer.Take();
}

Result<std::vector<KeyShareEntry>> DecodeClientShares(ByteView body) {
  return Decode(body, "key shares", [](ByteReader& reader) -> Result<std::vector<KeyShareEntry>> {
    const ByteView list = TRY(reader.Prefixed(2));
    std::vector<KeyShareEntry> shares;
    for (ByteReader entries(list); !entries.empty();) shares.push_back(TRY(ReadShare(entries)));
    return shares;
  });
}

Bytes EncodeClientShares(const std::vector<KeyShareEntry>& shares) {
  ByteWriter writer;
  writer.Prefixed(2, [&] {
    for (const KeyShareEntry& share : shares) writer.Put(EncodeServerShare(share));
  });
  return writer.Take();
}

Result<KeyShareEntry> DecodeServerShare(ByteView body) {
  return Decode(body, "key share", ReadShare);
}

Bytes EncodeServerShare(const KeyShareEntry& share) {
  return ByteWriter().U16(share.group).Prefixed(2, share.key).Take();
}

}  // namespace kestrune::tls
