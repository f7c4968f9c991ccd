#include "core/Corvane/transport/ssr/auth.h"

#include "base/encoding.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/wire/crypto/aes.h"
#include "platform/random.h"

namespace kestrune::ssr {

AuthData::Identity AuthData::Next() {
  const std::lock_guard lock(mutex_);
  if (shared_.connection_id > 0xff000000 || shared_.connection_id == 0) {
    shared_.client_id = platform::RandomArray<4>();
    shared_.connection_id = static_cast<uint32_t>(platform::FastRandom() >> 32) & 0xffffff;
  }
  ++shared_.connection_id;
  return shared_;
}

namespace {

void PutIdentity(ByteWriter& out, const AuthData::Identity& identity) {
  std::array<uint8_t, 12> block;
  StoreLittleEndian<uint32_t>(block, static_cast<uint32_t>(ntp::UnixSeconds()));
  CopyBytes(MutableBytes(block).subspan(4), identity.client_id);
  StoreLittleEndian<uint32_t>(MutableBytes(block).subspan(8), identity.connection_id);
  out.Put(block);
}

}  // namespace

void PutAuthData(ByteWriter& out, const AuthData::Identity& identity) {
  PutIdentity(out, identity);
}

Status PutEncryptedData(ByteWriter& out, const AuthData::Identity& identity, ByteView user_key,
                        std::string_view salt, uint16_t first, uint16_t second) {
  ByteWriter plain;
  PutIdentity(plain, identity);
  Bytes block = plain.Take();
  block.resize(16);
  StoreLittleEndian<uint16_t>(MutableBytes(block).subspan(12), first);
  StoreLittleEndian<uint16_t>(MutableBytes(block).subspan(14), second);
  const crypto::Secret key = shadowsocks::Kdf(Base64Encode(user_key) + std::string(salt), 16);
  Result<crypto::AesBlock> aes = crypto::AesBlock::New(key);
  if (!aes) {
    log::Warnln("New cipher error: {}", aes.error());
    return Fail(aes.error());
  }
  // One block in CBC mode with a zero IV is the block cipher itself.
  aes->Encrypt(block);
  out.Put(block);
  return {};
}

size_t GetDataLength(ByteView data) {
  size_t length = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1:
        length = 7;
        break;
      case 3:
        length = data[1] + 4;
        break;
      case 4:
        length = 19;
        break;
      default:
        break;
    }
  }
  return std::min(data.size(), length + platform::RandomBelow(32));
}

UserData InitUserData(const ProtocolBase& base, std::string_view name, KeyDigest digest) {
  UserData user;
  const size_t colon = base.param.find(':');
  if (colon != std::string::npos) {
    const std::string_view id = std::string_view(base.param).substr(0, colon);
    std::string_view key = std::string_view(base.param).substr(colon + 1);
    key = key.substr(0, key.find(':'));  // later parts are ignored
    uint64_t number = 0;
    const bool numeric =
        !id.empty() && id.size() <= 10 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) number = std::stoull(std::string(id));
    if (numeric && number <= UINT32_MAX) {
      StoreLittleEndian<uint32_t>(user.user_id, static_cast<uint32_t>(number));
      user.user_key = digest != nullptr ? digest(key) : ToBytes(key);
    } else {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", name);
    }
  }
  if (user.user_key.empty()) {
    user.user_key = ToBytes(base.key);
    user.user_id = platform::RandomArray<4>();
  }
  return user;
}

Bytes Joined(ByteView a, ByteView b) {
  Bytes joined = ToBytes(a);
  Append(joined, b);
  return joined;
}

Bytes KeyWithCount(ByteView user_key, uint32_t count) {
  std::array<uint8_t, 4> number;
  StoreLittleEndian<uint32_t>(number, count);
  return Joined(user_key, number);
}

Status AuthConn::Write(ByteView bytes) {
  ByteWriter out;
  TRY(Encode(out, bytes));
  return inner_->Write(out.view());
}

}  // namespace kestrune::ssr
