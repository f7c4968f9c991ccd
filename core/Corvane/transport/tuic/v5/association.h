// Version 5's UDP association: Packet commands with a fresh PKT_ID each, split into fragments
// where one datagram can't hold a packet, and joined again on the way in.
#pragma once

#include "core/Corvane/transport/tuic/association.h"
#include "core/Corvane/transport/tuic/v5/defragger.h"

namespace kestrune::tuic::v5 {

class Association final : public tuic::Association {
 public:
  Association(AssociationSettings settings, ReassemblyBudgetPtr budget)
      : tuic::Association(std::move(settings)), defragger_(std::move(budget)) {}

  // Each fragment as one datagram; the first carries the address, the others none. Fragments of
  // `fragment_size` bytes of data at most; a packet that needs more than 255 fails.
  static Status SendFragments(quic::Connection& connection, const Packet& packet,
                              size_t fragment_size);

 private:
  Status CheckSize(ByteView payload) const override;
  Status Send(ByteView payload, const Address& to) override;
  std::optional<kestrune::Packet> Receive(ByteView command) override;
  Bytes Dissociate() const override;

  Defragger defragger_;
};

}  // namespace kestrune::tuic::v5
