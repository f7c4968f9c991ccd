// Readers that find the name of a destination in the first bytes that a client sends.
#pragma once

#include "core/Corvane/constant/udp_session.h"

namespace kestrune {

enum class SnifferType { kTls, kHttp, kQuic };

inline std::string_view ToString(SnifferType type) {
  static constexpr std::string_view kNames[] = {"TLS", "HTTP", "QUIC"};
  return EnumText(type, kNames);
}

// Any task may call it.
class Sniffer {
 public:
  virtual ~Sniffer() = default;

  virtual std::string_view Protocol() const = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
  // How many bytes it needs in all, as far as the first ones tell.
  virtual size_t NeedAtLeast(ByteView /*bytes*/) const { return 0; }
  virtual Result<std::string> SniffData(ByteView bytes) const = 0;
};

// One whose name may be spread over several datagrams.
class MultiPacketSniffer : public Sniffer {
 public:
  using ReplaceDomain = std::function<void(Metadata& metadata, std::string_view domain)>;

  // A sender that reads the session's first packets on their way to `sender`.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

}  // namespace kestrune
