#include "core/Corvane/listener/tun/ping_flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/blocking.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"
#include "tests/support/wait_for.h"

namespace kestrune::tun {
namespace {

using Socket = std::unique_ptr<platform::EchoSocket>;

// Flows each of whose forwarded echoes goes through the socket that `open` makes for its flow; a
// null one has the stack answer them.
PingFlows FlowsOver(std::function<Socket()> open, Duration timeout) {
  return PingFlows([open = std::move(open)](bool, const IpAddr&,
                                            const IpAddr&) -> Result<Socket> { return open(); },
                   timeout);
}

// A destination that never answers: each exchange waits out its limit.
class Unanswered final : public platform::EchoSocket {
 public:
  explicit Unanswered(std::atomic<int>& sent) : sent_(sent) {}
  Result<Bytes> Exchange(ByteView, std::chrono::milliseconds limit) override {
    ++sent_;
    std::this_thread::sleep_for(limit);
    return Fail(kErrTimeout);
  }

 private:
  std::atomic<int>& sent_;
};

// One echo every 20 ms for 600 ms to a destination that never answers, with a time-out of 200 ms:
// the echoes that wait out the time-out behind the one in front are dropped, where each took its
// whole time-out in turn and the flow's queue grew for as long as the pings went on.
TEST(PingFlows, DropsTheEchoesThatWaitedOutTheirTimeOutForTheirTurn) {
  std::atomic<int> sent = 0;
  PingFlows flows = FlowsOver([&] { return std::make_unique<Unanswered>(sent); }, 200ms);
  const IpAddr client = *IpAddr::Parse("198.18.0.1"), dead = *IpAddr::Parse("192.0.2.1");
  const TimePoint start = Now();
  std::atomic<int> answered = 0;
  TaskGroup pings;
  for (int i = 0; i < 30; ++i) {
    pings.Spawn([&] {
      const PingFlows::Outcome outcome = flows.Answer(false, client, dead, Bytes(16));
      EXPECT_FALSE(outcome.local);
      EXPECT_FALSE(outcome.reply);
      ++answered;
    });
    Sleep(20ms);
  }
  pings.Wait();
  EXPECT_EQ(answered, 30);
  EXPECT_LE(sent, 8);
  EXPECT_LT(Now() - start, 3s);
}

// Pings to many destinations that never answer, as a sweep of a network makes: each waited out its
// time-out on a thread of the blocking pool, and they took every thread, so that files, the system
// resolver and all else that runs there waited behind them.
TEST(PingFlows, LeavesTheBlockingPoolToOthersWhileManyDestinationsStaySilent) {
  std::atomic<int> sent = 0;
  PingFlows flows = FlowsOver([&] { return std::make_unique<Unanswered>(sent); }, 2s);
  const IpAddr client = *IpAddr::Parse("198.18.0.1");
  TaskGroup pings;
  for (int i = 0; i < 100; ++i) {
    pings.Spawn([&, i] {
      const PingFlows::Outcome outcome =
          flows.Answer(false, client, IpAddr::V4(192, 0, 2, static_cast<uint8_t>(i)), Bytes(16));
      EXPECT_FALSE(outcome.reply);
    });
  }
  Sleep(300ms);
  const TimePoint asked = Now();
  RunBlocking([] {});
  EXPECT_LT(Now() - asked, 500ms);
  EXPECT_LT(sent, 64);
  pings.Wait();
}

// A destination that answers every echo at once; it counts the sockets open.
class Answered final : public platform::EchoSocket {
 public:
  explicit Answered(std::atomic<int>& open) : open_(open) { ++open_; }
  ~Answered() override { --open_; }
  Result<Bytes> Exchange(ByteView request, std::chrono::milliseconds) override {
    Bytes reply(request.begin(), request.end());
    reply[0] = 0;
    return reply;
  }

 private:
  std::atomic<int>& open_;
};

// A forwarded flow keeps its socket until it has been quiet for the time-out, and there was one
// for every destination pinged within it: a sweep of a large network took a descriptor for each
// address, until the process had none left for anything else.
TEST(PingFlows, KeepsABoundedNumberOfForwardedFlowsOpen) {
  std::atomic<int> open = 0;
  PingFlows flows = FlowsOver([&] { return std::make_unique<Answered>(open); }, 10s);
  const IpAddr client = *IpAddr::Parse("198.18.0.1");
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    const IpAddr destination = IpAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), uint8_t(i));
    if (flows.Answer(false, client, destination, Bytes(16)).reply) ++answered;
  }
  EXPECT_LE(open, 1024);
  EXPECT_GE(answered, 1000);
  // A flow that has one goes on being answered.
  EXPECT_TRUE(flows.Answer(false, client, IpAddr::V4(10, 0, 0, 0), Bytes(16)).reply);
}

// Every echo swept the whole table of flows for those gone quiet, so that pings to many
// addresses, answered here as those to fake addresses are, cost as much as the square of their
// number, under a lock that every loop's pings take. They take some 25 ms now, thirty times as long
// under the thread sanitizer's instrumentation, and took seconds uninstrumented when they swept.
constexpr Duration kManyPingsBudget = test::ComputeBudget(1s);
TEST(PingFlows, AnswersPingsToManyAddressesInTimeThatGrowsWithTheirNumber) {
  PingFlows flows = FlowsOver([] { return Socket(); }, 10s);
  const IpAddr client = *IpAddr::Parse("198.18.0.1");
  const TimePoint start = Now();
  for (int i = 0; i < 40'000; ++i) {
    const IpAddr fake = IpAddr::V4(198, 18, static_cast<uint8_t>(i >> 8), uint8_t(i));
    ASSERT_TRUE(flows.Answer(false, client, fake, Bytes(16)).local);
  }
  EXPECT_LT(Now() - start, kManyPingsBudget);
}

}  // namespace
}  // namespace kestrune::tun
