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
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/aead.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/mieru/peer_script.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

const mieru::User kUsers[] = {{"fuzz", mieru::HashPassword("fuzz", "fuzz")}};
// Bounds the time of a run, which takes a round trip through the server for each segment.
constexpr size_t kMaxSegments = 256;
// A session id that no script can give. Behind each of the script's segments goes data for it,
// which the server answers with a close in its turn: so each segment is taken before the next goes,
// and the sessions' readers and writers have a turn between them.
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

// Data for kLastId, which the server answers with a close once it has taken all that came before.
mieru::Metadata Taken() {
  return {.type = mieru::SegmentType::kDataClientToServer,
          .timestamp = mieru::CurrentMinute(),
          .session_id = kLastId};
}

bool IsTakenAnswer(ByteView plain) {
  const Result<mieru::Metadata> metadata = mieru::DecodeMetadata(plain, mieru::CurrentMinute());
  return metadata && metadata->type == mieru::SegmentType::kCloseSessionRequest &&
         metadata->session_id == kLastId;
}

// Until the server has answered `count` times, or ended.
void AwaitAnswers(const std::atomic<size_t>& answers, size_t count, const mux::Session& session) {
  while (answers < count && !session.IsClosed()) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Counts the answers in what the server sends over a connection.
void ReadAnswers(const StreamPtr& conn, const mieru::Key& key, std::atomic<size_t>& answers) {
  const BufferedConnPtr in = NewBufferedConn(conn);
  auto open = std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
  mieru::Nonce nonce;
  const Result<MutableBytes> head = in->Peek(sizeof(nonce));
  if (!head) return;
  CopyBytes(nonce, *head);
  in->Discard(sizeof(nonce));
  while (const Result<MutableBytes> sealed = in->Peek(mieru::kSealedMetadataSize)) {
    std::array<uint8_t, mieru::kMetadataSize> plain;
    if (!open.Open(plain, nonce, *sealed)) return;
    const Result<mieru::Metadata> metadata = mieru::DecodeMetadata(plain, mieru::CurrentMinute());
    if (!metadata) return;
    mieru::Increment(nonce);
    const size_t payload = metadata->payload_len > 0 ? metadata->payload_len + mieru::kTagSize : 0;
    if (payload > 0) mieru::Increment(nonce);
    const size_t size = mieru::kSealedMetadataSize + payload + metadata->suffix_len +
                        (metadata->IsSession() ? 0 : metadata->prefix_len);
    if (!in->Peek(size)) return;
    in->Discard(size);
    if (IsTakenAnswer(plain)) ++answers;
  }
  // Whatever follows is read all the same, so that the server never waits to write it.
  Drain(in);
}

// The script's segments over one connection, each taken before the next goes, and then its end.
void StreamSessions(const FuzzInput& in) {
  const mieru::Key key = UserKey();
  PeerSegments peer(key, mieru::NewNonce(kUsers[0].name));
  const std::vector<Bytes> segments = SealScript(peer, ReadScript(in.bytes, kMaxSegments), Taken());
  if (segments.empty()) return;
  auto [server, client] = Pipe(1 << 20);
  const auto answers = std::make_shared<std::atomic<size_t>>(0);
  Spawn([client, key, answers] { ReadAnswers(client, key, *answers); });
  (void)client->Write(segments[0]);
  (void)client->Write(segments[1]);
  mieru::ReplayCache replays;
  const Result<mieru::AcceptedUnderlay> accepted =
      mieru::AcceptUnderlay(server, kUsers, false, replays);
  if (accepted) {
    const mux::SessionPtr session = accepted->session;
    Spawn([session] { ServeSessions(session); });
    AwaitAnswers(*answers, 1, *session);
    for (size_t i = 2; i < segments.size(); i += 2) {
      (void)client->Write(segments[i]);
      (void)client->Write(segments[i + 1]);
      AwaitAnswers(*answers, i / 2 + 1, *session);
    }
  }
  client->Close();
}

// The script's segments as datagrams from one address, each taken before the next goes.
void PacketSessions(const FuzzInput& in) {
  const mieru::Key key = UserKey();
  PeerSegments peer(key, kUsers[0].name);
  const std::vector<Bytes> datagrams =
      SealScript(peer, ReadScript(in.bytes, kMaxSegments), Taken());
  if (datagrams.empty()) return;
  const auto answers = std::make_shared<std::atomic<size_t>>(0);
  auto open = std::make_shared<crypto::Aead>(
      std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key)));
  const auto written = [answers, open](ByteView datagram) -> Status {
    constexpr size_t kNonceSize = sizeof(mieru::Nonce);
    std::array<uint8_t, mieru::kMetadataSize> plain;
    if (datagram.size() >= kNonceSize + mieru::kSealedMetadataSize &&
        open->Open(plain, datagram.first(kNonceSize),
                   datagram.subspan(kNonceSize, mieru::kSealedMetadataSize)) &&
        IsTakenAnswer(plain)) {
      ++*answers;
    }
    return {};
  };
  const auto replays = std::make_shared<mieru::ReplayCache>();
  const Result<mieru::PacketPeerPtr> accepted = mieru::PacketPeer::Accept(
      datagrams[0], kUsers, false, replays, AddrPort{IpAddr::LoopbackV4(), 1},
      AddrPort{IpAddr::LoopbackV4(), 2}, written);
  if (!accepted) return;
  const mieru::PacketPeerPtr served = *accepted;
  Spawn([served] { ServeSessions(served->session()); });
  for (size_t i = 1; i < datagrams.size(); ++i) {
    served->Deliver(datagrams[i]);
    if (i % 2 == 1) AwaitAnswers(*answers, i / 2 + 1, *served->session());
  }
  served->session()->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size,
                   {FirstSegment, Request, Association, Metadata, StreamSessions, PacketSessions});
}

}  // namespace kestrune::test
