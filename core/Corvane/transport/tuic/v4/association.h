// Version 4's UDP association: one Packet command per payload, which must fit one datagram.
#pragma once

#include "core/Corvane/transport/tuic/association.h"
#include "core/Corvane/transport/tuic/v4/protocol.h"

namespace kestrune::tuic::v4 {

class Association final : public tuic::Association {
 public:
  using tuic::Association::Association;

 private:
  Status CheckSize(ByteView payload) const override;
  Status Send(ByteView payload, const Address& to) override;
  std::optional<kestrune::Packet> Receive(ByteView command) override;
  Bytes Dissociate() const override { return EncodeDissociate(settings().id); }
};

}  // namespace kestrune::tuic::v4
