#include "core/wire/tls/hello.h"

#include "core/wire/tls/messages.h"

namespace kestrune::tls {
namespace {

constexpr size_t kMaxSessionIdSize = 32;
// Bounds the work that a peer can cause by sending a hello a byte at a time.
constexpr int kMaxHelloRecords = 1024;

template <typename Hello>
Status ReadOpening(ByteReader& reader, Hello& hello) {
  hello.legacy_version = TRY(reader.U16());
  hello.random = TRY(reader.Array<32>());
  hello.session_id = ToBytes(TRY(reader.Prefixed(1)));
  if (hello.session_id.size() > kMaxSessionIdSize) return Fail("session id too long");
  return {};
}

template <typename Decoder>
auto DecodeOrEmpty(const Extensions& extensions, uint16_t type, Decoder decode) {
  using Value = typename decltype(decode(ByteView()))::value_type;
  const Bytes* body = extensions.Find(type);
  return body != nullptr ? decode(*body).value_or(Value()) : Value();
}

Result<CodeList> DecodeShortList(ByteView body) { return DecodeCodes(body, 1); }
Result<CodeList> DecodeLongList(ByteView body) { return DecodeCodes(body, 2); }

// So that the accessors have no failure to report.
Status CheckBodies(const Extensions& extensions) {
  for (const auto& [type, body] : extensions.list) {
    if (type == extension::kServerName) TRY(DecodeServerName(body));
    if (type == extension::kAlpn) TRY(DecodeAlpn(body));
    if (type == extension::kVersions) TRY(DecodeShortList(body));
    if (type == extension::kGroups || type == extension::kSignatureSchemes)
      TRY(DecodeLongList(body));
    if (type == extension::kKeyShare) TRY(DecodeClientShares(body));
  }
  return {};
}

}  // namespace

Result<ClientHello> ClientHello::Parse(ByteView message) {
  return Decode(TRY(BodyOf(message, MessageType::kClientHello)), "ClientHello", Read);
}

Result<ClientHello> ClientHello::Read(ByteReader& reader) {
  ClientHello hello;
  TRY(ReadOpening(reader, hello));
  hello.suites = TRY(ReadCodes(reader, 2));
  hello.compression_methods = ToBytes(TRY(reader.Prefixed(1)));
  if (!reader.empty()) hello.extensions = TRY(Extensions::Read(reader));
  TRY(CheckBodies(hello.extensions));
  return hello;
}

Bytes ClientHello::Marshal() const {
  ByteWriter body;
  body.U16(legacy_version).Put(random).Prefixed(1, session_id);
  body.Put(EncodeCodes(suites, 2)).Prefixed(1, compression_methods);
  extensions.Write(body);
  return MakeMessage(MessageType::kClientHello, body.view());
}

std::string ClientHello::ServerName() const {
  return DecodeOrEmpty(extensions, extension::kServerName, DecodeServerName);
}
std::vector<std::string> ClientHello::Alpn() const {
  return DecodeOrEmpty(extensions, extension::kAlpn, DecodeAlpn);
}
CodeList ClientHello::Versions() const {
  return DecodeOrEmpty(extensions, extension::kVersions, DecodeShortList);
}
CodeList ClientHello::Groups() const {
  return DecodeOrEmpty(extensions, extension::kGroups, DecodeLongList);
}
CodeList ClientHello::SignatureSchemes() const {
  return DecodeOrEmpty(extensions, extension::kSignatureSchemes, DecodeLongList);
}
std::vector<KeyShareEntry> ClientHello::Shares() const {
  return DecodeOrEmpty(extensions, extension::kKeyShare, DecodeClientShares);
}

Bytes ClientHello::Share(uint16_t group) const {
  for (KeyShareEntry& share : Shares()) {
    if (share.group == group) return std::move(share.key);
  }
  return {};
}

void ClientHello::RemoveGroup(uint16_t group) {
  if (CodeList groups = Groups(); std::erase(groups, group) > 0) {
    extensions.Set(extension::kGroups, EncodeCodes(groups, 2));
  }
  std::vector<KeyShareEntry> shares = Shares();
  if (std::erase_if(shares, [group](const auto& share) { return share.group == group; }) > 0) {
    extensions.Set(extension::kKeyShare, EncodeClientShares(shares));
  }
}

Result<ServerHello> ServerHello::Parse(ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kServerHello));
  return Decode(body, "ServerHello", [](ByteReader& reader) -> Result<ServerHello> {
    ServerHello hello;
    TRY(ReadOpening(reader, hello));
    hello.suite = TRY(reader.U16());
    const uint8_t compression_method = TRY(reader.U8());
    if (compression_method != 0)
      return Refuse(Alert::kIllegalParameter, "server chose compression");
    if (!reader.empty()) hello.extensions = TRY(Extensions::Read(reader));
    return hello;
  });
}

Bytes ServerHello::Marshal() const {
  ByteWriter body;
  body.U16(legacy_version).Put(random).Prefixed(1, session_id).U16(suite).U8(0);
  extensions.Write(body);
  return MakeMessage(MessageType::kServerHello, body.view());
}

Result<uint16_t> ServerHello::Version() const {
  const Bytes* selected = extensions.Find(extension::kVersions);
  if (selected == nullptr && legacy_version <= kVersionTls12) return legacy_version;
  if (selected != nullptr && legacy_version == kVersionTls12) {
    const uint16_t version = TRY(DecodeCode(*selected));
    if (version >= kVersionTls13) return version;
  }
  return Refuse(Alert::kIllegalParameter, "server selected a version in the wrong field");
}

Result<std::optional<ClientHello>> FindClientHello(ByteView received) {
  ByteReader records(received);
  Bytes message;
  for (int count = 0; count < kMaxHelloRecords; ++count) {
    if (records.empty()) return std::nullopt;
    if (ContentType{records.rest()[0]} != ContentType::kHandshake) {
      return Fail("tls: first record does not look like a TLS handshake");
    }
    if (records.remaining() < kRecordHeaderSize) return std::nullopt;
    TRY(records.Skip(3));
    const size_t length = TRY(records.U16());
    if (length > kMaxPlaintext) return Refuse(Alert::kRecordOverflow, "oversized record received");
    if (records.remaining() < length) return std::nullopt;
    Append(message, TRY(records.Take(length)));

    const std::optional<size_t> size = MessageSize(message);
    if (size > kMaxHelloSize) break;
    if (size && message.size() >= *size) return TRY(ClientHello::Parse(message));
  }
  return Refuse(Alert::kDecodeError, "ClientHello is too long");
}

}  // namespace kestrune::tls
