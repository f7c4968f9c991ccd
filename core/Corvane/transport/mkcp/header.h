// The bytes put before each datagram so that it passes for another protocol's. Each writer owns
// its own header, whose counters move with every datagram; a reader only skips them.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace kestrune::mkcp {

class PacketHeader {
 public:
  // By lower-cased name; an unknown name, "none" among them, gives the empty header.
  static PacketHeader New(std::string_view name);

  size_t size() const;
  // Into exactly size() bytes.
  void Serialize(MutableBytes out);

 private:
  enum class Kind { kNone, kSrtp, kUtp, kWechatVideo, kDtls, kWireguard };
  explicit PacketHeader(Kind kind);

  Kind kind_;
  uint32_t number_ = 0;  // srtp's and wechat's counter, utp's connection, dtls's epoch
  uint32_t sequence_ = 0;
  uint16_t length_ = 17;
};

}  // namespace kestrune::mkcp
