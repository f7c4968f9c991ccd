// Version 5's UDP association: Packet commands with a PKT_ID of their own each, split into
// fragments where one datagram can't hold a packet, and joined again on the way in.
#pragma once

#include "core/Corvane/transport/tuic/association.h"
#include "core/Corvane/transport/tuic/v5/defragger.h"

namespace kestrune::tuic::v5 {

// The PKT_IDs of one association's packets, one after another from a random start, so that no two
// packets within 65536 of each other share one: the peer joins fragments by their PKT_ID alone,
// and two packets that shared it, the first with a fragment lost, came out as one of the first's
// start and the second's end. A server association's replies share theirs. Any task may draw.
class PacketIds {
 public:
  PacketIds();
  uint16_t Next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint16_t> next_;
};
using PacketIdsPtr = std::shared_ptr<PacketIds>;

class Association final : public tuic::Association {
 public:
  Association(AssociationSettings settings, ReassemblyBudgetPtr budget,
              PacketIdsPtr packet_ids = std::make_shared<PacketIds>())
      : tuic::Association(std::move(settings)),
        defragger_(std::move(budget)),
        packet_ids_(std::move(packet_ids)) {}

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
  const PacketIdsPtr packet_ids_;
};

}  // namespace kestrune::tuic::v5
