#include "core/Corvane/transport/mkcp/header.h"

#include <algorithm>

#include "base/text.h"
#include "platform/random.h"

namespace kestrune::mkcp {

PacketHeader PacketHeader::New(std::string_view name) {
  const std::string lower = ToLower(name);
  if (lower == "srtp") return PacketHeader(Kind::kSrtp);
  if (lower == "utp") return PacketHeader(Kind::kUtp);
  if (lower == "wechat-video" || lower == "wechat") return PacketHeader(Kind::kWechatVideo);
  if (lower == "dtls") return PacketHeader(Kind::kDtls);
  if (lower == "wireguard") return PacketHeader(Kind::kWireguard);
  return PacketHeader(Kind::kNone);
}

PacketHeader::PacketHeader(Kind kind) : kind_(kind), number_(uint16_t(platform::FastRandom())) {}

size_t PacketHeader::size() const {
  switch (kind_) {
    case Kind::kSrtp:
    case Kind::kUtp:
    case Kind::kWireguard:
      return 4;
    case Kind::kWechatVideo:
    case Kind::kDtls:
      return 13;
    case Kind::kNone:
      break;
  }
  return 0;
}

void PacketHeader::Serialize(MutableBytes out) {
  switch (kind_) {
    case Kind::kSrtp:
      ++number_;
      StoreBigEndian<uint16_t>(out, 0xB5E8);
      StoreBigEndian<uint16_t>(out.subspan(2), uint16_t(number_));
      break;
    case Kind::kUtp:
      StoreBigEndian<uint16_t>(out, uint16_t(number_));
      out[2] = 1;
      out[3] = 0;
      break;
    case Kind::kWechatVideo: {
      ++number_;
      constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      out[0] = 0xA1;
      out[1] = 0x08;
      StoreBigEndian<uint32_t>(out.subspan(2), number_);
      std::copy(std::begin(kTail), std::end(kTail), out.begin() + 6);
      break;
    }
    case Kind::kDtls:
      out[0] = 0x17;
      out[1] = 0xFE;
      out[2] = 0xFD;
      StoreBigEndian<uint16_t>(out.subspan(3), uint16_t(number_));
      out[5] = 0;
      out[6] = 0;
      StoreBigEndian<uint32_t>(out.subspan(7), sequence_);
      StoreBigEndian<uint16_t>(out.subspan(11), length_);
      ++sequence_;
      length_ += 17;
      if (length_ > 100) length_ -= 50;
      break;
    case Kind::kWireguard:
      out[0] = 4;
      out[1] = 0;
      out[2] = 0;
      out[3] = 0;
      break;
    case Kind::kNone:
      break;
  }
}

}  // namespace kestrune::mkcp
