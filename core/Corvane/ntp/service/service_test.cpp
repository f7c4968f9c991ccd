/*
 * Runs the clock service against a local UDP server that plays the NTP server, and judges it by
 * the offset it leaves in the engine's clock. That service and offset are shared by the whole
 * process, so each test ends by passing empty options, which stops the one and clears the other.
 * TimeServer builds the answers and lets a function damage them before they are sent.
 */
#include "core/Corvane/ntp/service/service.h"

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/log/subscription.h"
#include "core/Corvane/ntp/ntp.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::ntp {
namespace {

// Its clock is an hour ahead. `spoil` changes the answer on its way.
test::UdpServer::Handler TimeServer(void (*spoil)(Bytes&)) {
  return [spoil](PacketStream& socket, const Packet& request) {
    // NTP counts seconds from 1900 and time() from 1970, so the difference is added along with the
    // hour.
    const auto seconds = static_cast<uint32_t>(std::time(nullptr) + 2'208'988'800 + 3600);
    ByteWriter writer;
    // The first 24 bytes are followed by 8 copied from offset 40 of the request, which must
    // therefore hold at least 48. The echo starts at answer[24], and the two times bring the
    // answer to 48 bytes.
    writer.U8(0x24).U8(2).Zeros(22).Put(request.data.view().subspan(40, 8));
    Bytes answer = writer.U32(seconds).U32(0).U32(seconds).U32(0).Take();
    spoil(answer);
    (void)socket.WriteTo(answer, request.addr);
  };
}

TEST(NetworkTime, FollowsTheServerUntilItIsStopped) {
  // Declared first so that it is destroyed last, when the server is gone.
  const test::LeakCheck leaks;
  const test::UdpServer server(TimeServer([](Bytes&) {}));
  ReCreateNTPService({server.addr(), 1h, dialer::NewDialer()});
  ASSERT_TRUE(test::WaitFor([] { return GetOffset() != 0s; }));
  // The answer carries whole seconds, so the clock can't be expected to be exactly an hour ahead.
  EXPECT_LT(abs(Now() - std::chrono::system_clock::now() - 1h), 30s);
  ReCreateNTPService({});
  EXPECT_EQ(GetOffset(), 0s);
}

TEST(NetworkTime, TakesNoTimeFromAForgedShortOrUnsynchronizedAnswer) {
  // In order: a changed bit in the echoed request bytes, an answer one byte short of 48, and a
  // zero in the second byte.
  void (*const faults[])(Bytes&) = {[](Bytes& answer) { answer[24] ^= 1; },
                                    [](Bytes& answer) { answer.resize(47); },
                                    [](Bytes& answer) { answer[1] = 0; }};
  for (const auto fault : faults) {
    const test::UdpServer server(TimeServer(fault));
    // Subscribed before the service starts, or the warning could be missed.
    log::Subscription warnings(log::LogLevel::kWarning);
    ReCreateNTPService({server.addr(), 1h, dialer::NewDialer()});
    EXPECT_THAT(
        test::Must(warnings.events().Receive(Context().WithTimeout(test::kPatience))).payload,
        testing::StartsWith("Sync time failed: "));
    // The warning comes after three requests, and the next round is an hour away.
    EXPECT_EQ(server.received(), 3);
    EXPECT_EQ(GetOffset(), 0s);
    ReCreateNTPService({});
  }
}

}  // namespace
}  // namespace kestrune::ntp
