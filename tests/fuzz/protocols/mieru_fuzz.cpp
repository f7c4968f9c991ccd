// What a stranger can send to a mieru server: the first segment of a connection, the request of a
// session, the datagrams of an association, and segment metadata that has passed its seal, with the
// sealed payload behind it, which a low-entropy segment spreads over chunks.
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/segment.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void FirstSegment(const FuzzInput& in) {
  static const mieru::User users[] = {{"fuzz", mieru::HashPassword("fuzz", "fuzz")}};
  mieru::ReplayCache replays;
  if (const auto accepted = mieru::AcceptUnderlay(in.wire, users, in.choice & 8, replays)) {
    accepted->session->Close();
  }
}

void Request(const FuzzInput& in) { (void)mieru::ReadRequest(*in.wire); }

void Association(const FuzzInput& in) { Drain(mieru::NewAssociation(in.wire)); }

void Metadata(const FuzzInput& in) {
  if (in.bytes.size() < mieru::kMetadataSize) return;
  const Result<mieru::Metadata> metadata = mieru::DecodeMetadata(
      in.bytes.first(mieru::kMetadataSize), LoadBigEndian<uint32_t>(in.bytes.subspan(2)));
  const size_t sealed = metadata ? metadata->payload_len + mieru::kTagSize : 0;
  if (!metadata || metadata->IsSession() || in.bytes.size() < mieru::kMetadataSize + sealed) return;
  Bytes payload(in.bytes.begin() + mieru::kMetadataSize,
                in.bytes.begin() + mieru::kMetadataSize + sealed);
  (void)mieru::GatherPayload(*metadata, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {FirstSegment, Request, Association, Metadata});
}

}  // namespace kestrune::test
