#include "core/Corvane/transport/kcptun/client.h"
#include "core/Corvane/transport/kcptun/server.h"
#include "core/runtime/socket.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::kcptun {
namespace {

using namespace test;

TEST(KcptunConfig, FillsDefaultsAndModes) {
  Config zero;
  zero.FillDefaults();
  EXPECT_EQ(zero.crypt, "aes");
  EXPECT_EQ(zero.mode, "fast");
  EXPECT_EQ(zero.key, kDefaultKey);
  EXPECT_EQ(std::tie(zero.nodelay, zero.interval, zero.resend, zero.nc),
            std::make_tuple(0, 30, 2, 1));
  EXPECT_EQ(std::tie(zero.conn, zero.scavengettl, zero.mtu, zero.sndwnd, zero.rcvwnd),
            std::make_tuple(1, 600, 1350, 128, 512));
  EXPECT_EQ(std::tie(zero.datashard, zero.parityshard, zero.sockbuf, zero.smuxver, zero.smuxbuf,
                     zero.framesize, zero.streambuf, zero.keepalive),
            std::make_tuple(10, 3, 4194304, 1, 4194304, 8192, 2097152, 10));

  Config manual{.mode = "manual"};
  manual.FillDefaults();
  EXPECT_EQ(std::tie(manual.nodelay, manual.interval, manual.resend, manual.nc),
            std::make_tuple(0, 50, 0, 0));

  Config high{.smuxver = 3, .keepalive = 40};
  high.FillDefaults();
  EXPECT_EQ(high.smuxver, 2);
  EXPECT_EQ(high.Smux().keep_alive_timeout, 120s);
  EXPECT_EQ(zero.Smux().keep_alive_timeout, 30s);

  for (const std::string_view unknown : {"AES-128", "rot13", "sm4"}) {
    Config config{.crypt = std::string(unknown)};
    config.FillDefaults();
    (void)config.NewBlock();
    EXPECT_EQ(config.crypt, "aes") << unknown;
  }
}

TEST(KcptunConfig, DerivesThePeersKey) {
  const std::array<uint8_t, 32> key = DeriveKey(kDefaultKey);
  EXPECT_EQ(Bytes(key.begin(), key.end()),
            Hex("25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444"));
}

TEST(KcptunClient, RefusesASlotCountThatWouldWrap) {
  for (const int conn : {-1, 65536}) {
    EXPECT_FALSE(Client::New({.conn = conn})) << conn;
  }
  EXPECT_OK(Client::New({.conn = 65535}));
}

// A kcptun server of ours on a loopback port, echoing every stream.
struct EchoingServer {
  explicit EchoingServer(const Config& config) : server(config) {
    socket = Must(ListenUdp(Loopback()));
    EXPECT_TRUE(tasks.Spawn([this] {
      (void)server.Serve(socket, [this](StreamPtr stream) {
        ++streams;
        Echo(stream);
      });
    }));
  }
  ~EchoingServer() {
    socket->Close();
    tasks.Wait();
  }
  DialFn Dialer(std::atomic<int>* dials = nullptr) const {
    return [this, dials](const Context&) -> Result<Dialed> {
      if (dials != nullptr) ++*dials;
      return Dialed{TRY(ListenUdp(Loopback())), socket->LocalAddr()};
    };
  }

  Server server;
  PacketStreamPtr socket;
  std::atomic<int> streams = 0;
  TaskGroup tasks;
};

TEST(KcptunClient, SharesItsSessionsInTurnAndClosesThem) {
  const LeakCheck leaks;
  const Config config{.mode = "fast3", .conn = 3, .smuxver = 2};
  const EchoingServer server(config);
  const ClientPtr client = Must(Client::New(config));
  std::atomic<int> dials = 0;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(Must(client->OpenStream({}, server.Dialer(&dials))));
    EXPECT_OK(CheckEcho(*streams.back(), 100000));
  }
  EXPECT_EQ(dials, 3);
  client->Close();
  for (const StreamPtr& stream : streams) EXPECT_FALSE(ReadU8(*stream));
  EXPECT_FALSE(client->OpenStream({}, server.Dialer()));
}

TEST(KcptunClient, TalksOnlyToAServerThatCompressesAlike) {
  const LeakCheck leaks;
  for (const bool client_nocomp : {false, true}) {
    const EchoingServer server({.nocomp = true, .keepalive = 1});
    const ClientPtr client = Must(Client::New({.nocomp = client_nocomp}));
    const StreamPtr stream = Must(client->OpenStream({}, server.Dialer()));
    stream->SetDeadline(After(2s));
    if (client_nocomp) {
      EXPECT_OK(CheckEcho(*stream, 1 << 20));
    } else {
      EXPECT_FALSE(CheckEcho(*stream, 1000));
    }
    client->Close();
  }
}

TEST(KcptunClient, ReplacesExpiredSessions) {
  const LeakCheck leaks;
  const EchoingServer server({});
  const ClientPtr client = Must(Client::New({.autoexpire = 1, .scavengettl = 1}));
  std::atomic<int> dials = 0;
  const StreamPtr first = Must(client->OpenStream({}, server.Dialer(&dials)));
  EXPECT_OK(CheckEcho(*first, 1000));
  Sleep(1100ms);
  const StreamPtr second = Must(client->OpenStream({}, server.Dialer(&dials)));
  EXPECT_OK(CheckEcho(*second, 1000));
  EXPECT_EQ(dials, 2);
  // The old one lasts its grace time, and is closed within a scan after it.
  EXPECT_OK(CheckEcho(*first, 1000));
  Sleep(6s);
  EXPECT_FALSE(ReadU8(*first));
  client->Close();
}

// A session whose dial is slow, such as one whose server's name takes long to resolve, holds back
// no other stream's open beyond that open's own deadline.
TEST(KcptunClient, AnOpenGivesUpAtItsDeadlineWhileAnotherDials) {
  const LeakCheck leaks;
  const EchoingServer server({});
  const ClientPtr client = Must(Client::New({.conn = 2}));
  Event dialing, release;
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&] {
    const DialFn slow = [&](const Context& ctx) {
      dialing.Set();
      (void)release.Wait(Context().WithTimeout(5s));
      return server.Dialer()(ctx);
    };
    EXPECT_OK(client->OpenStream({}, slow));
  }));
  dialing.Wait();
  const TimePoint start = Now();
  EXPECT_FALSE(client->OpenStream(Context().WithTimeout(100ms), server.Dialer()));
  EXPECT_LT(Now() - start, 2s);
  release.Set();
  tasks.Wait();
  client->Close();
}

// With sessions made faster than the scavenger takes them in, an open waits for room in its queue
// holding the sessions' lock; closing the client, which stops the scavenger, ends that wait at once
// rather than when the open's own deadline comes, if it has one.
TEST(KcptunClient, ClosesAtOnceWhileAnOpenWaitsForTheScavenger) {
  const LeakCheck leaks;
  const EchoingServer server({});
  const ClientPtr client = Must(Client::New({.conn = 1000, .autoexpire = 60, .scavengettl = 30}));
  std::atomic<int> opened = 0;
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&] {
    const Context ctx = Context().WithTimeout(10s);
    while (client->OpenStream(ctx, server.Dialer())) ++opened;
  }));
  for (int before = -1; before != opened; Sleep(200ms)) before = opened;
  ASSERT_GT(opened, 100);
  ASSERT_LT(opened, 1000);
  const TimePoint start = Now();
  client->Close();
  EXPECT_LT(Now() - start, 2s);
  tasks.Wait();
}

// While the scavenger's queue is full, an open that gives up waiting for room in it closes the
// session that it made, where that session stayed in its slot outside the queue, and once it
// expired and was replaced there neither the scavenger nor closing the client closed it.
TEST(KcptunClient, ClosesASessionThatFoundNoRoomWithTheScavenger) {
  const LeakCheck leaks;
  const EchoingServer server({});
  // More slots than the queue holds, each made and then replaced before the scavenger wakes to
  // take the queue in.
  const ClientPtr client = Must(Client::New({.conn = 140, .autoexpire = 1, .scavengettl = 1}));
  std::vector<StreamPtr> streams;
  int refused = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0) Sleep(1100ms);
    for (int opens = 0; opens < 280; ++opens) {
      Result<StreamPtr> stream = client->OpenStream(Context().WithTimeout(5ms), server.Dialer());
      if (stream) {
        streams.push_back(*std::move(stream));
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);
  client->Close();
  int outlived = 0;
  for (const StreamPtr& stream : streams) {
    stream->SetDeadline(After(1s));
    if (CheckEcho(*stream, 100)) ++outlived;
  }
  EXPECT_EQ(outlived, 0) << "of " << streams.size() << " streams";
}

}  // namespace
}  // namespace kestrune::kcptun
