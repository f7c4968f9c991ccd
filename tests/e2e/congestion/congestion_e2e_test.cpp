// Each congestion controller on a QUIC connection between two namespaces, with packets dropped
// (and, for the long transfer, doubled) by nftables and delayed with jitter (so reordered) under
// the client: a long transfer arrives byte for byte under every one, and only the fixed-rate one
// keeps its rate through loss.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/scope_exit.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/quic/endpoint.h"
#include "platform/random.h"
#include "tests/support/netns/delaying.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tuic {
namespace {

using test::Delaying;
using test::Must;
using test::NamespacePair;

struct Received {
  Bytes received;
  Duration took{};
  // The datagrams' bytes that reached the client while it read, headers and repeats included.
  uint64_t arrived = 0;
  bool complete = false;
};

class CongestionLossTest : public testing::Test {
 protected:
  // The server sends `payload` under the controller that `install` puts on its connection; the
  // client gets each datagram `delay` late and reads for at most `limit`. `loss` percent of the
  // datagrams each way are dropped while the client reads, and not before: a handshake that loses
  // its flights waits out doubling probe times, seconds that are not the controller's.
  Received Transfer(const std::function<void(quic::Connection&)>& install, const Bytes& payload,
                    Duration delay, Duration limit, int loss = 0) {
    const auto [server_socket, client_socket] = pair_.OpenUdp();
    tls::ServerConfig server_tls = authority_.ServerConfig({"localhost"});
    server_tls.alpn = {"bulk"};
    const quic::ListenerPtr listener = Must(quic::Listen(server_socket, server_tls, {}));
    TaskGroup tasks;
    // Also when a step below fails: the task uses the listener and the group.
    const ScopeExit stop([&] {
      listener->Close();
      tasks.Close();
    });
    tasks.Spawn([&] {
      auto connection = listener->Accept(tasks.context());
      if (!connection) return;
      install(**connection);
      auto stream = (*connection)->OpenStream();
      if (!stream || !(*stream)->Write(payload)) return;
      (void)(*stream)->CloseWrite();
      (void)Sleep(tasks.context(), std::chrono::seconds(120));
    });

    tls::ClientConfig client_tls = authority_.ClientConfig("localhost");
    client_tls.alpn = {"bulk"};
    const auto delayed = std::make_shared<Delaying>(client_socket, delay);
    const quic::ConnectionPtr client = Must(quic::Dial(
        Context().WithTimeout(std::chrono::seconds(20)), delayed,
        AddrPort{NamespacePair::ServerLinkAddress(), server_socket->LocalAddr().endpoint().port},
        client_tls, {}));
    const StreamPtr stream =
        Must(client->AcceptStream(Context().WithTimeout(std::chrono::seconds(20))));
    if (loss != 0) pair_.DropUdp(loss);
    const ScopeExit pass([&] {
      if (loss != 0) pair_.PassUdp();
    });
    const TimePoint start = Now();
    stream->SetReadDeadline(start + limit);
    const uint64_t arrived_before = client->GetStats().bytes_received;
    Received run;
    uint8_t buffer[65536];
    for (;;) {
      auto read = stream->Read(buffer);
      if (!read) {
        run.complete = read.error().Is(kErrEof);
        break;
      }
      run.received.insert(run.received.end(), buffer, buffer + *read);
    }
    run.took = Now() - start;
    run.arrived = client->GetStats().bytes_received - arrived_before;
    client->CloseWithError(0, "");
    return run;
  }

  const test::TestAuthority authority_;
  NamespacePair pair_{"cc"};
};

struct Case {
  const char* keyword;
  int loss;
};

class EachController : public CongestionLossTest, public testing::WithParamInterface<Case> {};

INSTANTIATE_TEST_SUITE_P(Loss, EachController,
                         testing::Values(Case{"cubic", 1}, Case{"cubic", 5}, Case{"new_reno", 1},
                                         Case{"new_reno", 5}, Case{"bbr_corvane_v1", 1},
                                         Case{"bbr_corvane_v1", 5}, Case{"bbr", 1}, Case{"bbr", 5},
                                         Case{"brutal", 1}, Case{"brutal", 5}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.keyword) + "_" +
                                              std::to_string(info.param.loss);
                           std::replace(name.begin(), name.end(), '_', 'x');
                           return name;
                         });

TEST_P(EachController, TwentyMegabytesArriveWhole) {
  pair_.DropUdp(GetParam().loss);
  pair_.DuplicateUdp(10);
  const std::string keyword = GetParam().keyword;
  const Bytes payload = platform::RandomBytes(20 << 20);
  const Received run = Transfer(
      [&](quic::Connection& connection) {
        if (keyword == "brutal") {
          connection.SetCongestionController(congestion_v2::BrutalSender::New(8 << 20));
        } else {
          SetCongestionController(connection, keyword, 0, "");
        }
      },
      payload, std::chrono::milliseconds(2), std::chrono::seconds(150));
  ASSERT_TRUE(run.complete) << keyword << ": " << run.received.size() << " bytes";
  EXPECT_TRUE(crypto::Sha256(run.received) == crypto::Sha256(payload));
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(run.took).count()));
}

TEST_F(CongestionLossTest, BrutalKeepsItsRateThroughLossWhileNewRenoFallsBack) {
  // At 5% New Reno kept up to two thirds of the fixed rate beside a busy machine; at 10% it keeps
  // a fifth to a third.
  constexpr int kLoss = 10;
  // The pacer's burst is ten datagrams, so a sender that wakes later than the burst lasts loses
  // that time's rate; at this rate a wake-up may be 12 ms late, which a busy machine's can be.
  constexpr int64_t kRate = 1 << 20;  // bytes per second
  const Bytes payload = platform::RandomBytes(64 << 20);
  const auto seconds = std::chrono::seconds(6);
  const Received brutal = Transfer(
      [&](quic::Connection& connection) {
        connection.SetCongestionController(congestion_v2::BrutalSender::New(kRate));
      },
      payload, std::chrono::milliseconds(20), seconds, kLoss);
  const Received reno = Transfer(
      [&](quic::Connection& connection) { SetCongestionController(connection, "new_reno", 0, ""); },
      payload, std::chrono::milliseconds(20), seconds, kLoss);
  // The rate is what reaches the client: what the sender makes up for is what the link loses. The
  // stream's own bytes fall short of it by the packets' headers and by the data sent again when the
  // jitter's reordering makes a packet look lost, and neither is the sender's rate: beside a busy
  // machine they took up to an eighth of it.
  const auto rate = [](const Received& run) {
    return static_cast<double>(run.arrived) / std::chrono::duration<double>(run.took).count();
  };
  RecordProperty("brutal_bytes_per_second", std::to_string(rate(brutal)));
  RecordProperty("new_reno_bytes_per_second", std::to_string(rate(reno)));
  // A fixed rate that did not make up for the loss arrived at 0.89 to 0.92 of itself.
  EXPECT_GE(rate(brutal), 0.95 * kRate);
  EXPECT_LT(rate(reno), 0.5 * rate(brutal));
}

}  // namespace
}  // namespace kestrune::tuic
