#include "core/Corvane/transport/mieru/sealing_conn.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::mieru {
namespace {

using namespace test;

struct Segment {
  Metadata metadata;
  Bytes payload;
};

// A writer may cut the segments anywhere: each goes out whole once its last byte comes, sealed
// under the nonces that follow the one before, with the padding that its metadata names.
TEST(MieruSealingConn, SealsSegmentsThatWritesCutAnywhere) {
  const Key key = KeyAt(HashPassword("alice", "secret"), UnixSeconds());
  const Nonce first_nonce = NewNonce("alice");
  const uint32_t minute = CurrentMinute();
  const Segment segments[] = {
      {{.type = SegmentType::kOpenSessionRequest,
        .timestamp = minute,
        .session_id = 7,
        .payload_len = 300,
        .suffix_len = 9},
       PatternBytes(300, 1)},
      {{.type = SegmentType::kDataClientToServer,
        .timestamp = minute,
        .session_id = 7,
        .seq = 1,
        .prefix_len = 255,
        .payload_len = 5000,
        .suffix_len = 3},
       PatternBytes(5000, 2)},
      {{.type = SegmentType::kAckClientToServer, .timestamp = minute, .session_id = 7, .seq = 2},
       {}},
      {{.type = SegmentType::kCloseSessionRequest, .timestamp = minute, .session_id = 7, .seq = 3},
       {}},
  };
  Bytes plain;
  size_t sealed_size = sizeof(Nonce);
  for (const Segment& segment : segments) {
    Append(plain, EncodeMetadata(segment.metadata));
    Append(plain, segment.payload);
    sealed_size += kSealedMetadataSize + segment.metadata.prefix_len +
                   (segment.payload.empty() ? 0 : segment.payload.size() + kTagSize) +
                   segment.metadata.suffix_len;
  }

  for (const size_t piece : {size_t{1}, size_t{31}, size_t{33}, size_t{4096}, plain.size()}) {
    auto [near, far] = Pipe(1 << 20);
    const StreamPtr conn = NewSealingConn(near, key, first_nonce);
    for (size_t at = 0; at < plain.size(); at += piece) {
      ASSERT_OK(conn->Write(ByteView(plain).subspan(at, std::min(piece, plain.size() - at))));
    }
    Bytes wire(sealed_size);
    ASSERT_OK(ReadFull(*far, wire)) << piece;

    ByteReader reader(wire);
    Nonce nonce;
    CopyBytes(nonce, Must(reader.Take(sizeof(Nonce))));
    EXPECT_EQ(nonce, first_nonce);
    auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
    const auto open = [&](size_t size) {
      Bytes opened = Must(aead.OpenCopy(nonce, Must(reader.Take(size + kTagSize))));
      Increment(nonce);
      return opened;
    };
    for (const Segment& segment : segments) {
      const auto metadata = EncodeMetadata(segment.metadata);
      EXPECT_EQ(open(kMetadataSize), Bytes(metadata.begin(), metadata.end())) << piece;
      ASSERT_OK(reader.Skip(segment.metadata.prefix_len));
      if (!segment.payload.empty()) {
        EXPECT_EQ(open(segment.payload.size()), segment.payload);
      }
      ASSERT_OK(reader.Skip(segment.metadata.suffix_len));
    }
    EXPECT_TRUE(reader.empty());
  }
}

}  // namespace
}  // namespace kestrune::mieru
