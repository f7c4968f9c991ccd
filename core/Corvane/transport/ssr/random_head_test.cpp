#include "core/Corvane/transport/ssr/random_head.h"

#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using test::ScriptedStream;

TEST(RandomHead, HoldsTheDataBackUntilTheServerAnswers) {
  for (int i = 0; i < 50; ++i) {
    const auto wire = std::make_shared<ScriptedStream>(AsBytes("answer"));
    const StreamPtr conn = NewRandomHead()->StreamConn(wire);
    EXPECT_OK(conn->Write(AsBytes("first")));
    EXPECT_OK(conn->Write(AsBytes("second")));
    const Bytes head = wire->written();
    EXPECT_GE(head.size(), 8);
    EXPECT_LE(head.size(), 103);
    EXPECT_TRUE(IsRandomHead(head));
    // The answer is dropped, and what was held goes out.
    Bytes buffer(16);
    EXPECT_EQ(test::Must(conn->Read(buffer)), 0);
    EXPECT_EQ(AsText(ByteView(wire->written()).subspan(head.size())), "firstsecond");
    EXPECT_OK(conn->Write(AsBytes("third")));
    EXPECT_TRUE(AsText(wire->written()).ends_with("secondthird"));
  }
}

// A client that sends its request and ends its side at once, before the server has answered.
TEST(RandomHead, EndsTheWritingSideOnlyAfterWhatItHeldBack) {
  const auto [near, far] = Pipe(1 << 16);
  const StreamPtr conn = NewRandomHead()->StreamConn(near);
  ASSERT_OK(conn->Write(AsBytes("first")));
  ASSERT_OK(conn->CloseWrite());
  ASSERT_OK(far->Write(AsBytes("answer")));
  Bytes buffer(16);
  EXPECT_EQ(test::Must(conn->Read(buffer)), 0);
  const Bytes sent = test::Must(ReadAll(*far, 1 << 16));
  EXPECT_TRUE(IsRandomHead(ByteView(sent).first(sent.size() - 5)));
  EXPECT_TRUE(AsText(sent).ends_with("first"));
}

TEST(RandomHead, ChecksTheChecksum) {
  Bytes head = {1, 2, 3, 4};
  EXPECT_FALSE(IsRandomHead(head));
  head = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // the CRC-32 of four zeros is 0x2144df1c
  EXPECT_FALSE(IsRandomHead(head));
  head = {0, 0, 0, 0, 0xe3, 0x20, 0xbb, 0xde};
  EXPECT_TRUE(IsRandomHead(head));
}

}  // namespace
}  // namespace kestrune::ssr
