#include "core/Corvane/transport/vmess/header.h"

#include <zlib.h>

#include "platform/random.h"

namespace kestrune::vmess {
namespace {

using crypto::Direction;

constexpr uint8_t kVersion = 1;
constexpr size_t kTagSize = crypto::Aead::kTagSize;
constexpr size_t kSealedLengthSize = 2 + kTagSize;
constexpr size_t kShortestInstruction = 42;
constexpr size_t kResponseSize = 4;

uint32_t Crc(ByteView bytes) { return crc32(0, bytes.data(), bytes.size()); }

Key Derive(const Instruction& instruction, const Key& from) {
  return instruction.legacy ? crypto::Md5(from) : ToKey(crypto::Sha256(from));
}

Result<Bytes> Encode(const Instruction& instruction) {
  const Bytes filler = platform::RandomBytes(platform::RandomBelow(16));
  ByteWriter out;
  out.U8(kVersion).Put(instruction.iv).Put(instruction.key).U8(instruction.response_check);
  out.U8(instruction.options).U8(filler.size() << 4 | uint8_t(instruction.security));
  out.U8(0).U8(uint8_t(instruction.command));
  if (instruction.command != Command::kMux) TRY(WriteAddress(out, instruction.destination));
  out.Put(filler);
  return out.U32(Fnv(out.view())).Take();
}

Status Validate(const Instruction& instruction) {
  if (!instruction.IsSealed() && instruction.security != Security::kAesCfb &&
      instruction.security != Security::kNone) {
    return Fail("vmess: unsupported security type: {}", uint8_t(instruction.security));
  }
  if (instruction.command < Command::kTcp || instruction.command > Command::kMux) {
    return Fail("vmess: unknown command: {}", uint8_t(instruction.command));
  }
  const bool needs_chunks = instruction.IsSealed() || instruction.command == Command::kUdp;
  if ((needs_chunks && !instruction.Has(kChunked)) ||
      (instruction.Has(kGlobalPadding) && !instruction.Has(kMaskedLength))) {
    return Fail("vmess: bad options: {:#x}", instruction.options);
  }
  return {};
}

Result<Instruction> Decode(ByteView block) {
  ByteReader in(block);
  Instruction instruction;
  if (TRY(in.U8()) != kVersion) return Fail("vmess: bad version");
  instruction.iv = TRY(in.Array<16>());
  instruction.key = TRY(in.Array<16>());
  instruction.response_check = TRY(in.U8());
  instruction.options = TRY(in.U8());
  const uint8_t filler_and_security = TRY(in.U8());
  instruction.security = Security(filler_and_security & 0x0f);
  TRY(in.Skip(1));
  instruction.command = Command(TRY(in.U8()));
  if (instruction.command != Command::kMux) instruction.destination = TRY(ReadAddress(in));
  TRY(in.Skip(filler_and_security >> 4));
  const uint32_t expected = Fnv(block.first(block.size() - in.remaining()));
  if (TRY(in.U32()) != expected) return Fail("vmess: bad header checksum");
  TRY(Validate(instruction));
  return instruction;
}

// The keys of an AEAD request's two seals.
struct RequestSeal {
  RequestSeal(const Key& command_key, ByteView auth_id, ByteView nonce) {
    const auto derive = [&](std::string_view label) {
      return Kdf(command_key, {AsBytes(label), auth_id, nonce});
    };
    length_key = derive("VMess Header AEAD Key_Length");
    length_nonce = derive("VMess Header AEAD Nonce_Length");
    block_key = derive("VMess Header AEAD Key");
    block_nonce = derive("VMess Header AEAD Nonce");
  }

  std::array<uint8_t, 32> length_key, length_nonce, block_key, block_nonce;
};

struct ResponseSeal {
  explicit ResponseSeal(const Instruction& instruction) {
    const Key key = instruction.ResponseKey();
    const Key iv = instruction.ResponseIv();
    length_key = Kdf(key, {AsBytes("AEAD Resp Header Len Key")});
    length_nonce = Kdf(iv, {AsBytes("AEAD Resp Header Len IV")});
    block_key = Kdf(key, {AsBytes("AEAD Resp Header Key")});
    block_nonce = Kdf(iv, {AsBytes("AEAD Resp Header IV")});
  }

  std::array<uint8_t, 32> length_key, length_nonce, block_key, block_nonce;
};

crypto::KeyStream LegacyRequestCipher(Direction direction, const Key& command_key, int64_t time) {
  return Cfb(direction, command_key,
             crypto::Md5(ByteWriter().U64(time).U64(time).U64(time).U64(time).view()));
}

Status CheckResponse(ByteView response, const Instruction& instruction) {
  if (response.size() < kResponseSize || response[0] != instruction.response_check) {
    return Fail("vmess: unexpected response header");
  }
  return {};
}

}  // namespace

Key Instruction::ResponseKey() const { return Derive(*this, key); }
Key Instruction::ResponseIv() const { return Derive(*this, iv); }

AuthIdCipher::AuthIdCipher(const Key& command_key)
    : aes_(crypto::AesBlock::New(ToKey(Kdf(command_key, {AsBytes("AES Auth ID Encryption")})))
               .value()) {}

Key AuthIdCipher::Seal(int64_t time) {
  ByteWriter plain;
  plain.U64(time).Put(platform::RandomArray<4>());
  Key auth_id = ToKey(plain.U32(Crc(plain.view())).view());
  aes_.Encrypt(auth_id);
  return auth_id;
}

std::optional<int64_t> AuthIdCipher::Open(Key auth_id) {
  aes_.Decrypt(auth_id);
  const ByteView plain = auth_id;
  if (Crc(plain.first(12)) != LoadBigEndian<uint32_t>(plain.subspan(12))) return std::nullopt;
  return LoadBigEndian<uint64_t>(plain);
}

Key LegacyAuth(const Key& id, int64_t time) {
  return ToKey(crypto::Hmac(crypto::Hash::kMd5, id, {ByteWriter().U64(time).view()}));
}

Result<Bytes> SealRequest(const Instruction& instruction, const Key& command_key,
                          const std::optional<Key>& alter_id, int64_t time) {
  Bytes block = TRY(Encode(instruction));
  ByteWriter out;
  if (alter_id) {
    LegacyRequestCipher(Direction::kEncrypt, command_key, time).Apply(block);
    return out.Put(LegacyAuth(*alter_id, time)).Put(block).Take();
  }
  const Key auth_id = AuthIdCipher(command_key).Seal(time);
  const auto nonce = platform::RandomArray<8>();
  const RequestSeal seal(command_key, auth_id, nonce);
  const Bytes length = ByteWriter().U16(block.size()).Take();
  out.Put(auth_id).Put(SealHeader(seal.length_key, seal.length_nonce, length, auth_id));
  return out.Put(nonce).Put(SealHeader(seal.block_key, seal.block_nonce, block, auth_id)).Take();
}

Result<Instruction> ReadAeadRequest(Stream& in, const Key& command_key, const Key& auth_id) {
  const auto sealed_length = TRY(ReadArray<kSealedLengthSize>(in));
  const auto nonce = TRY(ReadArray<8>(in));
  const RequestSeal seal(command_key, auth_id, nonce);
  const Bytes length = TRY(OpenHeader(seal.length_key, seal.length_nonce, sealed_length, auth_id));
  const Bytes sealed = TRY(ReadBytes(in, LoadBigEndian<uint16_t>(length) + kTagSize));
  const Bytes block = TRY(OpenHeader(seal.block_key, seal.block_nonce, sealed, auth_id));
  return Decode(block);
}

Result<Instruction> ReadLegacyRequest(Stream& in, const Key& command_key, int64_t time) {
  crypto::KeyStream cipher = LegacyRequestCipher(Direction::kDecrypt, command_key, time);
  // The block does not state its length, and the body follows under another key.
  Bytes block;
  for (size_t more = kShortestInstruction;; more = 1) {
    Bytes piece = TRY(ReadBytes(in, more));
    cipher.Apply(piece);
    Append(block, piece);
    Result<Instruction> instruction = Decode(block);
    if (instruction) instruction->legacy = true;
    if (instruction || !instruction.error().Is(kErrUnexpectedEof)) return instruction;
  }
}

Bytes SealResponse(const Instruction& instruction, std::optional<crypto::KeyStream>& rest) {
  Bytes response = {instruction.response_check, 0, 0, 0};
  if (instruction.legacy) {
    rest = Cfb(Direction::kEncrypt, instruction.ResponseKey(), instruction.ResponseIv());
    rest->Apply(response);
    return response;
  }
  const ResponseSeal seal(instruction);
  Bytes sealed =
      SealHeader(seal.length_key, seal.length_nonce, ByteWriter().U16(response.size()).view());
  Append(sealed, SealHeader(seal.block_key, seal.block_nonce, response));
  return sealed;
}

Result<size_t> PeekResponse(BufferedConn& in, const Instruction& instruction,
                            std::optional<crypto::KeyStream>& rest) {
  if (instruction.legacy) {
    rest = Cfb(Direction::kDecrypt, instruction.ResponseKey(), instruction.ResponseIv());
    Bytes response = ToBytes(TRY(in.Peek(kResponseSize)));
    rest->Apply(response);
    TRY(CheckResponse(response, instruction));
    const size_t size = kResponseSize + response[3];
    Bytes ignored_command = ToBytes(TRY(in.Peek(size)).subspan(kResponseSize));
    rest->Apply(ignored_command);
    return size;
  }
  const ResponseSeal seal(instruction);
  const ByteView sealed_length = TRY(in.Peek(kSealedLengthSize));
  const Bytes length = TRY(OpenHeader(seal.length_key, seal.length_nonce, sealed_length));
  const size_t size = kSealedLengthSize + LoadBigEndian<uint16_t>(length) + kTagSize;
  const ByteView sealed = TRY(in.Peek(size)).subspan(kSealedLengthSize);
  const Bytes response = TRY(OpenHeader(seal.block_key, seal.block_nonce, sealed));
  TRY(CheckResponse(response, instruction));
  return size;
}

}  // namespace kestrune::vmess
