#include "core/Corvane/common/net/relay.h"

#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::Must;

// client <-> relay <-> server, over real sockets.
class Relayed : public testing::Test {
 protected:
  test::LeakCheck leaks_;
  StreamListenerPtr origin_ = Must(ListenTcp(test::Loopback()));
  test::TcpServer relay_{[this](const StreamPtr& conn) {
    Relay(*conn, *Must(ConnectTcp({}, origin_->Addr().endpoint())));
  }};
  StreamPtr client_ = Must(ConnectTcp({}, relay_.addr()));
  StreamPtr server_ = Must(origin_->Accept());
};

TEST_F(Relayed, TheAnswerStillArrivesAfterAHalfClose) {
  ASSERT_OK(client_->Write(AsBytes("question")));
  ASSERT_OK(client_->CloseWrite());
  EXPECT_EQ(AsText(Must(ReadAll(*server_, 100))), "question");
  ASSERT_OK(server_->Write(AsBytes("answer")));
  server_->Close();
  EXPECT_EQ(AsText(Must(ReadAll(*client_, 100))), "answer");
}

TEST_F(Relayed, AStoppedReaderStopsTheWriterAndAnIdleRelayHoldsNoBuffer) {
  const Bytes block(128 * 1024);
  size_t sent = 0;
  for (client_->SetWriteDeadline(After(500ms)); client_->Write(block);) sent += block.size();
  EXPECT_LT(sent, 64u << 20);
  EXPECT_LE(Buffer::CountInUse(), 1u);

  server_->SetReadDeadline(After(test::kPatience));
  ASSERT_OK(SkipBytes(*server_, sent));
  Bytes rest(block.size());
  EXPECT_TRUE(test::WaitFor([&] {
    server_->SetReadDeadline(After(50ms));
    return !server_->Read(rest) && Buffer::CountInUse() == 0;
  }));
}

TEST_F(Relayed, AResetEndsTheOtherSide) {
  FindUpstream<SocketStream>(*client_)->Abort();
  EXPECT_FALSE(ReadU8(*server_));
}

TEST(Relay, EndsWithItsContext) {
  const auto [left, client] = Pipe();
  const auto [right, server] = Pipe();
  const Status ended = RelayContext(Context().WithTimeout(5ms), *left, *right);
  EXPECT_TRUE(test::FailedWith(ended, kErrDeadlineExceeded));
  EXPECT_TRUE(test::FailedWith(ReadU8(*client), kErrEof));
}

}  // namespace
}  // namespace kestrune
