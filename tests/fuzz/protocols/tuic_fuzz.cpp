// What a TUIC client can send to a server: the commands of its streams, and the packets of its
// datagrams in either version, whose fragments version 5 joins as they come.
#include "core/Corvane/transport/tuic/command.h"
#include "core/Corvane/transport/tuic/v4/protocol.h"
#include "core/Corvane/transport/tuic/v5/defragger.h"
#include "core/Corvane/transport/tuic/v5/protocol.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void Name(const tuic::Address& address) {
  (void)address.ToNetAddr();
  (void)address.String();
}

void Commands(const FuzzInput& in) {
  tuic::StreamSource source(*in.wire);
  while (tuic::ExpectCommand(source, tuic::kConnect)) {
    const Result<tuic::Address> address = tuic::ReadAddress(source, in.choice & 8);
    if (!address) break;
    Name(*address);
  }
}

// Datagrams, each led by a two-byte length.
void Version5(const FuzzInput& in) {
  tuic::v5::Defragger defragger(std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  ByteReader reader(in.bytes);
  while (const Result<ByteView> datagram = reader.Prefixed(2)) {
    Result<tuic::v5::Packet> packet = tuic::v5::ReadPacket(*datagram);
    if (!packet) continue;
    Name(packet->addr);
    if (const std::optional<tuic::v5::Packet> whole = defragger.Feed(std::move(*packet))) {
      Name(whole->addr);
      (void)whole->Encode();
    }
  }
}

void Version4(const FuzzInput& in) {
  ByteReader reader(in.bytes);
  while (const Result<ByteView> datagram = reader.Prefixed(2)) {
    if (const Result<tuic::v4::Packet> packet = tuic::v4::ReadPacket(*datagram)) {
      Name(packet->addr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Commands, Version5, Version4});
}

}  // namespace kestrune::test
