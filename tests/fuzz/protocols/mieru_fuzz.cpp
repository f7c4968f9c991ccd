// What a stranger can send to a mieru server: the first segment of a connection, the request of a
// session, the datagrams of an association, and segment metadata that has passed its seal, with the
// sealed payload behind it, which a low-entropy segment spreads over chunks. And what a user can
// send, over TCP and in datagrams: segments that pass their seal, whose fields the input gives, to
// a server whose sessions echo what they read.
#include <atomic>

#include "core/Corvane/transport/mieru/packet_underlay.h"
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/segment.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "core/wire/crypto/aead.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/mieru/peer_script.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

const mieru::User kUsers[] = {{"fuzz", mieru::HashPassword("fuzz", "fuzz")}};
// Well within what a peer's queue of datagrams holds, so that none is dropped.
constexpr size_t kMaxSegments = 256;
// A session id that no script can give: the server answers data for it with a close, in its turn.
constexpr uint32_t kLastId = 0xffffffff;

mieru::Key UserKey() { return mieru::KeyAt(kUsers[0].hashed_password, mieru::UnixSeconds()); }

void ServeSessions(const mux::SessionPtr& session) {
  while (Result<StreamPtr> stream = session->AcceptStream()) {
    Spawn([stream = std::move(*stream)] { Echo(stream); });
  }
  session->Close();
}

void FirstSegment(const FuzzInput& in) {
  mieru::ReplayCache replays;
  if (const auto accepted = mieru::AcceptUnderlay(in.wire, kUsers, in.choice & 8, replays)) {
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

// The script's segments over one connection, which ends with them.
void StreamSessions(const FuzzInput& in) {
  PeerSegments peer(UserKey(), mieru::NewNonce(kUsers[0].name));
  Bytes wire;
  for (const Bytes& segment : SealScript(peer, ReadScript(in.bytes, kMaxSegments))) {
    Append(wire, segment);
  }
  mieru::ReplayCache replays;
  const auto accepted =
      mieru::AcceptUnderlay(std::make_shared<ScriptedStream>(wire), kUsers, false, replays);
  if (accepted) ServeSessions(accepted->session);
}

// The script's segments as datagrams from one address, each taken before the next goes: the
// server answers data for kLastId, sent behind each, only once it has taken what came before.
void PacketSessions(const FuzzInput& in) {
  const mieru::Key key = UserKey();
  PeerSegments peer(key, kUsers[0].name);
  const std::vector<Bytes> datagrams = SealScript(peer, ReadScript(in.bytes, kMaxSegments));
  if (datagrams.empty()) return;
  const Bytes taken = peer.Next({.type = mieru::SegmentType::kDataClientToServer,
                                 .timestamp = mieru::CurrentMinute(),
                                 .session_id = kLastId});
  const auto answers = std::make_shared<std::atomic<size_t>>(0);
  auto open = std::make_shared<crypto::Aead>(
      std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key)));
  const auto written = [answers, open](ByteView datagram) -> Status {
    constexpr size_t kNonceSize = sizeof(mieru::Nonce);
    std::array<uint8_t, mieru::kMetadataSize> plain;
    if (datagram.size() >= kNonceSize + mieru::kSealedMetadataSize &&
        open->Open(plain, datagram.first(kNonceSize),
                   datagram.subspan(kNonceSize, mieru::kSealedMetadataSize)) &&
        plain[0] == uint8_t(mieru::SegmentType::kCloseSessionRequest) &&
        LoadBigEndian<uint32_t>(ByteView(plain).subspan(6)) == kLastId) {
      ++*answers;
    }
    return {};
  };
  const auto replays = std::make_shared<mieru::ReplayCache>();
  const Result<mieru::PacketPeerPtr> accepted = mieru::PacketPeer::Accept(
      datagrams.front(), kUsers, false, replays, AddrPort{IpAddr::LoopbackV4(), 1},
      AddrPort{IpAddr::LoopbackV4(), 2}, written);
  if (!accepted) return;
  const mieru::PacketPeerPtr served = *accepted;
  Spawn([served] { ServeSessions(served->session()); });
  for (size_t i = 1; i <= datagrams.size() && !served->session()->IsClosed(); ++i) {
    if (i < datagrams.size()) served->Deliver(datagrams[i]);
    served->Deliver(taken);
    while (*answers < i && !served->session()->IsClosed()) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  served->session()->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size,
                   {FirstSegment, Request, Association, Metadata, StreamSessions, PacketSessions});
}

}  // namespace kestrune::test
