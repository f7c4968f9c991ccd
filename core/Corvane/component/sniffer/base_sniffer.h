// What the sniffers share.
#pragma once

#include "core/Corvane/common/ranges.h"
#include "core/Corvane/constant/sniffer.h"

namespace kestrune::sniffer {

inline constexpr ErrorCode kErrNoClue{"not enough information for making a decision"};

template <typename Interface>
class BaseSniffer : public Interface {
 public:
  BaseSniffer(std::string_view protocol, NetWork network, IntRanges<uint16_t> ports,
              uint16_t usual_port)
      : protocol_(protocol), network_(network), ports_(std::move(ports)) {
    if (ports_.empty()) ports_.emplace_back(usual_port, usual_port);
  }

  std::string_view Protocol() const override { return protocol_; }
  NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  const std::string_view protocol_;
  const NetWork network_;
  IntRanges<uint16_t> ports_;
};

}  // namespace kestrune::sniffer
