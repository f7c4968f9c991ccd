#include "core/Corvane/transport/mieru/underlay.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::mieru {
namespace {

using namespace test;

const User kAlice{"alice", HashPassword("alice", "secret")};
const User kBob{"bob", HashPassword("bob", "hunter2")};

// What a client sends for one session that carries `plain` and then ends.
Bytes RecordClient(const User& user, ByteView plain) {
  auto [near, far] = Pipe(1 << 20);
  const mux::SessionPtr client = NewClientUnderlay(near, user);
  const StreamPtr stream = Must(client->OpenStream());
  EXPECT_OK(stream->Write(plain));
  stream->Close();
  Bytes wire;
  far->SetReadDeadline(After(300ms));
  std::array<uint8_t, 4096> piece;
  while (Result<size_t> read = far->Read(piece)) Append(wire, ByteView(piece).first(*read));
  client->Close();
  return wire;
}

// Opens one sealed piece of the client's direction, counting the nonce on.
struct Opener {
  explicit Opener(ByteView wire) : reader(wire) {
    CopyBytes(nonce, Must(reader.Take(sizeof(Nonce))));
    for (const Key& candidate : ReceiverKeys(kAlice.hashed_password, UnixSeconds())) {
      auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, candidate));
      if (aead.OpenCopy(nonce, reader.rest().first(kSealedMetadataSize))) key = candidate;
    }
  }
  Bytes Open(size_t size) {
    auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
    Bytes plain = Must(aead.OpenCopy(nonce, Must(reader.Take(size + kTagSize))));
    Increment(nonce);
    return plain;
  }
  Metadata Next() {
    const Bytes plain = Open(kMetadataSize);
    return Must(DecodeMetadata(plain, CurrentMinute()));
  }

  ByteReader reader;
  Nonce nonce;
  Key key{};
};

TEST(MieruUnderlay, LaysOutTheClientsSegmentsAsPublished) {
  const Bytes plain = PatternBytes(3000);
  const Bytes wire = RecordClient(kAlice, plain);
  Opener wire_reader(wire);
  EXPECT_TRUE(HasHint("alice", wire_reader.nonce));

  // The open request carries the first 1024 bytes, and only a suffix of padding.
  const Metadata open = wire_reader.Next();
  EXPECT_EQ(open.type, SegmentType::kOpenSessionRequest);
  EXPECT_NE(open.session_id, 0u);
  EXPECT_EQ(open.seq, 0u);
  EXPECT_EQ(open.status, SessionStatus::kOk);
  EXPECT_EQ(open.payload_len, 1024);
  EXPECT_EQ(wire_reader.Open(1024), Bytes(plain.begin(), plain.begin() + 1024));
  ASSERT_OK(wire_reader.reader.Skip(open.suffix_len));

  const Metadata data = wire_reader.Next();
  EXPECT_EQ(data.type, SegmentType::kDataClientToServer);
  EXPECT_EQ(data.session_id, open.session_id);
  EXPECT_EQ(data.seq, 1u);
  EXPECT_EQ(data.fragment, 0);
  EXPECT_EQ(data.payload_len, 3000 - 1024);
  ASSERT_OK(wire_reader.reader.Skip(data.prefix_len));
  EXPECT_EQ(wire_reader.Open(data.payload_len), Bytes(plain.begin() + 1024, plain.end()));
  ASSERT_OK(wire_reader.reader.Skip(data.suffix_len));

  const Metadata close = wire_reader.Next();
  EXPECT_EQ(close.type, SegmentType::kCloseSessionRequest);
  EXPECT_EQ(close.seq, 2u);
  ASSERT_OK(wire_reader.reader.Skip(close.suffix_len));
  EXPECT_TRUE(wire_reader.reader.empty());
}

// The bytes of the one session that a server finds on `wire`, and how they ended.
std::pair<Bytes, Error> ServeRecorded(StreamPtr wire, std::span<const User> users,
                                      ReplayCache& replays, bool hint_mandatory = false) {
  const Result<AcceptedUnderlay> accepted =
      AcceptUnderlay(std::move(wire), users, hint_mandatory, replays);
  if (!accepted) return {{}, Error("refused: " + accepted.error().text())};
  EXPECT_EQ(accepted->user, "alice");
  Bytes got;
  Error end(kErrEof);
  if (Result<StreamPtr> stream = accepted->session->AcceptStream()) {
    std::array<uint8_t, 4096> piece;
    for (;;) {
      const Result<size_t> read = (*stream)->Read(piece);
      if (!read) {
        end = read.error();
        break;
      }
      Append(got, ByteView(piece).first(*read));
    }
  } else {
    end = stream.error();
  }
  accepted->session->Close();
  return {got, end};
}

TEST(MieruUnderlay, ServerDecodesDeliveryByteByByteAndSurvivesACutAnywhere) {
  const LeakCheck leaks;
  const Bytes plain = PatternBytes(2500);
  const Bytes wire = RecordClient(kAlice, plain);
  const User users[] = {kBob, kAlice};
  {
    ReplayCache replays;
    const auto [got, end] = ServeRecorded(
        WithFaults(std::make_shared<ScriptedStream>(wire), {.max_read = 1}), users, replays);
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(end.Is(kErrEof)) << end.text();
  }
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    ReplayCache replays;
    const auto [got, end] = ServeRecorded(
        WithFaults(std::make_shared<ScriptedStream>(wire), {.cut_at = cut}), users, replays);
    ASSERT_LE(got.size(), plain.size()) << cut;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << cut;
    EXPECT_FALSE(end.Is(kErrEof)) << "cut at " << cut << " ended cleanly";
  }
}

TEST(MieruUnderlay, ServerRefusesStrangersReplaysAndUnhintedUsersWhenHintsAreMandatory) {
  const Bytes wire = RecordClient(kAlice, AsBytes("hello"));
  const auto serve = [&](std::span<const User> users, ReplayCache& replays, bool mandatory) {
    return ServeRecorded(std::make_shared<ScriptedStream>(wire), users, replays, mandatory);
  };
  ReplayCache replays;
  const User bob_only[] = {kBob};
  EXPECT_EQ(serve(bob_only, replays, false).second.text(),
            "refused: mieru: no user matches the connection");
  const User wrong_password[] = {{"alice", HashPassword("alice", "guess")}};
  EXPECT_EQ(serve(wrong_password, replays, false).second.text(),
            "refused: mieru: no user matches the connection");
  // The same key under another name carries no hint for that name.
  const User renamed[] = {{"carol", kAlice.hashed_password}};
  EXPECT_EQ(serve(renamed, replays, true).second.text(),
            "refused: mieru: no user matches the connection");

  const User alice[] = {kAlice};
  EXPECT_EQ(AsText(serve(alice, replays, true).first), "hello");
  EXPECT_EQ(serve(alice, replays, true).second.text(), "refused: mieru: replayed connection");
}

TEST(MieruSegment, RefusesMetadataThatNoPeerSends) {
  const uint32_t minute = 29'000'000;
  Metadata data{.type = SegmentType::kDataClientToServer, .timestamp = minute, .session_id = 7};
  EXPECT_OK(DecodeMetadata(EncodeMetadata(data), minute + 1));
  struct Case {
    std::string_view name;
    std::function<void(std::array<uint8_t, kMetadataSize>&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"unknown type", [](auto& m) { m[0] = 12; }, "mieru: unknown segment type 12"},
      {"closed-connection type", [](auto& m) { m[0] = 1; }, "mieru: unknown segment type 1"},
      {"low entropy without its mode", [](auto& m) { m[0] = 10; },
       "mieru: unknown low entropy mode 0"},
      {"two minutes late",
       [&](auto& m) { StoreBigEndian<uint32_t>(MutableBytes(m).subspan(2), minute - 2); },
       "mieru: segment timestamp is off by -2 minutes"},
      {"session payload too long",
       [](auto& m) {
         m[0] = 2;
         StoreBigEndian<uint16_t>(MutableBytes(m).subspan(15), 1025);
       },
       "mieru: session payload of 1025 bytes is above 1024"},
      {"data payload too long",
       [](auto& m) { StoreBigEndian<uint16_t>(MutableBytes(m).subspan(22), 40000); },
       "mieru: data payload of 40000 bytes is above 32768"},
  };
  for (const Case& row : cases) {
    std::array<uint8_t, kMetadataSize> bytes = EncodeMetadata(data);
    row.change(bytes);
    const Result<Metadata> decoded = DecodeMetadata(bytes, minute);
    EXPECT_EQ(decoded ? "accepted" : decoded.error().text(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace kestrune::mieru
