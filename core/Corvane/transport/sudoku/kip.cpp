#include "core/Corvane/transport/sudoku/kip.h"

#include <chrono>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::sudoku {
namespace {

constexpr std::string_view kMagic = "kip";

Failure KipError(std::string_view what) {
  return Fail(Error(kErrKip, fmt::format("kip protocol error: {}", what)));
}

}  // namespace

Status WriteKipMessage(Stream& conn, KipType type, ByteView payload) {
  if (payload.size() > 0xffff)
    return KipError(fmt::format("payload too large: {}", payload.size()));
  ByteWriter header;
  header.Put(kMagic).U8(uint8_t(type)).U16(uint16_t(payload.size()));
  return WriteParts(conn, {header.view(), payload});
}

Result<KipMessage> ReadKipMessage(Stream& conn) {
  const auto header = TRY(ReadArray<6>(conn));
  if (AsText(ByteView(header).first(3)) != kMagic) return KipError("bad magic");
  KipMessage message{header[3], {}};
  const size_t size = LoadBigEndian<uint16_t>(ByteView(header).subspan(4));
  if (size > 0) message.payload = TRY(ReadBytes(conn, size));
  return message;
}

Bytes ClientHello::Encode() const {
  ByteWriter out;
  out.U64(timestamp).Put(user_hash).Put(nonce).Put(client_pub).U32(features);
  if (table_hint) out.U32(*table_hint);
  return out.Take();
}

Result<ClientHello> ClientHello::Decode(ByteView payload) {
  if (payload.size() < 68) return KipError("client hello too short");
  ByteReader reader(payload);
  ClientHello hello;
  hello.timestamp = TRY(reader.U64());
  hello.user_hash = TRY(reader.Array<8>());
  hello.nonce = TRY(reader.Array<16>());
  hello.client_pub = TRY(reader.Array<32>());
  hello.features = TRY(reader.U32());
  if (reader.remaining() >= 4) hello.table_hint = TRY(reader.U32());
  return hello;
}

Bytes ServerHello::Encode() const {
  ByteWriter out;
  out.Put(nonce).Put(server_pub).U32(selected_features);
  return out.Take();
}

Result<ServerHello> ServerHello::Decode(ByteView payload) {
  if (payload.size() != 52)
    return KipError(fmt::format("server hello bad len: {}", payload.size()));
  ByteReader reader(payload);
  ServerHello hello;
  hello.nonce = TRY(reader.Array<16>());
  hello.server_pub = TRY(reader.Array<32>());
  hello.selected_features = TRY(reader.U32());
  return hello;
}

std::array<uint8_t, 8> UserHashFromKey(std::string_view key) {
  key = Trim(key);
  std::array<uint8_t, 8> hash{};
  if (key.empty()) return hash;
  const Result<Bytes> decoded = HexDecode(key);
  const auto digest =
      decoded && !decoded->empty() ? crypto::Sha256(*decoded) : crypto::Sha256(AsBytes(key));
  std::copy_n(digest.begin(), hash.size(), hash.begin());
  return hash;
}

std::string AeadSeed(std::string_view key) {
  key = Trim(key);
  const Result<Bytes> decoded = HexDecode(key);
  if (key.empty() || !decoded) return std::string(key);
  if (decoded->size() == 32 && IsValidPoint(*decoded)) return ToLower(key);
  if (decoded->size() == 32 || decoded->size() == 64) {
    if (const Result<EdPoint> point = RecoverPublicKey(key)) return EncodePoint(*point);
  }
  return std::string(key);
}

DirectionalBases DerivePskBases(std::string_view seed) {
  const auto prk = crypto::Sha256(AsBytes(seed));
  return {crypto::HkdfExpand(crypto::Hash::kSha256, prk, AsBytes("sudoku-psk-c2s"), 32),
          crypto::HkdfExpand(crypto::Hash::kSha256, prk, AsBytes("sudoku-psk-s2c"), 32)};
}

DirectionalBases DeriveSessionBases(std::string_view seed, ByteView shared_secret, ByteView nonce) {
  const auto salt = crypto::Sha256(AsBytes(seed));
  Bytes input(shared_secret.begin(), shared_secret.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  const crypto::Secret prk = crypto::HkdfExtract(crypto::Hash::kSha256, input, salt);
  crypto::Wipe(input);
  return {crypto::HkdfExpand(crypto::Hash::kSha256, prk, AsBytes("sudoku-session-c2s"), 32),
          crypto::HkdfExpand(crypto::Hash::kSha256, prk, AsBytes("sudoku-session-s2c"), 32)};
}

uint64_t UnixSeconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

}  // namespace kestrune::sudoku
