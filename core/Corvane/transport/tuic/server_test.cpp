#include "core/Corvane/transport/tuic/server.h"

#include "core/Corvane/transport/tuic/pool_client.h"

#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::tuic {
namespace {

using test::Must;

UUID User() { return Must(UUID::Parse("3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11")); }

// A server for clients that know it as localhost, of one user with the password "secret", that
// closes each connection and drops each datagram.
ServerOption OneUser(const test::TestAuthority& authority) {
  ServerOption option;
  option.tls = authority.ServerConfig({"localhost"});
  option.tls.alpn = {"h3"};
  option.users = {{User(), "secret"}};
  option.authentication_timeout = std::chrono::seconds(5);
  option.handlers.tcp = [](StreamPtr conn, const NetAddr&, const std::string&) { conn->Close(); };
  option.handlers.udp = [](RelayedPacket) {};
  return option;
}

std::shared_ptr<Server> Serve(ServerOption option) {
  const auto server = Must(Server::New(std::move(option), Must(ListenUdp(test::Loopback(0)))));
  (void)Spawn([server] { (void)server->Serve(); }, Placement::kNextLoop);
  return server;
}

// The user's connections to `server`, each with `config`.
std::shared_ptr<PoolClient> Pool(const test::TestAuthority& authority,
                                 const std::shared_ptr<Server>& server, v5::ClientOption option,
                                 const quic::Config& config = {}) {
  option.uuid = User();
  option.password = "secret";
  return std::make_shared<PoolClient>(
      std::move(option),
      [&authority, server, config](const Context& ctx) -> Result<quic::ConnectionPtr> {
        tls::ClientConfig tls = authority.ClientConfig("localhost");
        tls.alpn = {"h3"};
        return quic::Dial(ctx, TRY(ListenUdp(test::Loopback(0))), server->LocalAddr().endpoint(),
                          tls, config);
      });
}

// A client that has not authenticated yet, and may never do so, opens only so many streams that
// the server holds for the verdict; the server reads and holds none beyond them.
TEST(TuicServer, ClosesStreamsBeyondItsShareBeforeTheClientHasAuthenticated) {
  const test::TestAuthority authority;
  ServerOption option;
  option.tls = authority.ServerConfig();
  option.tls.alpn = {"h3"};
  option.quic.max_incoming_streams = option.quic.max_incoming_uni_streams = 4'294'967'295;
  option.users = {{User(), "secret"}};
  option.authentication_timeout = std::chrono::seconds(20);
  option.handlers.tcp = [](StreamPtr conn, const NetAddr&, const std::string&) { conn->Close(); };
  option.handlers.udp = [](RelayedPacket) {};
  const auto server = Serve(std::move(option));

  tls::ClientConfig tls = authority.ClientConfig();
  tls.alpn = {"h3"};
  const quic::ConnectionPtr connection =
      Must(quic::Dial(Context().WithTimeout(std::chrono::seconds(5)),
                      Must(ListenUdp(test::Loopback(0))), server->LocalAddr(), tls, {}));
  // The head of a Connect, as from a client that waits for its Authenticate to be taken.
  std::vector<quic::StreamPtr> waiting;
  for (size_t i = 0; i <= kStreamsBeforeAuthentication; ++i) {
    waiting.push_back(Must(connection->OpenStream()));
    ASSERT_OK(waiting.back()->Write(Bytes{5, 1}));
  }
  std::array<uint8_t, 1> byte{};
  const TimePoint start = Now();
  waiting.back()->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_FALSE(waiting.back()->Read(byte));
  EXPECT_LT(Now() - start, std::chrono::seconds(2));
  for (size_t i = 0; i < kStreamsBeforeAuthentication; i += 100) {
    waiting[i]->SetReadDeadline(After(std::chrono::milliseconds(100)));
    const Result<size_t> read = waiting[i]->Read(byte);
    EXPECT_TRUE(!read && read.error().Is(kErrTimeout)) << i;
  }
  connection->CloseWithError(0, "");
  server->Close();
}

// A client has the authentication time-out, counted once its handshake is done, to say who it is:
// one that never does is closed with the code that tells why, and one that did keeps its connection
// past that time.
TEST(TuicServer, ClosesAConnectionThatDoesNotAuthenticateInTime) {
  const test::TestAuthority authority;
  ServerOption option = OneUser(authority);
  option.authentication_timeout = std::chrono::milliseconds(300);
  auto served = std::make_shared<Channel<StreamPtr>>(4);
  option.handlers.tcp = [served](StreamPtr conn, const NetAddr&, const std::string&) {
    (void)served->TrySend(std::move(conn));
  };
  const auto server = Serve(std::move(option));
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));

  tls::ClientConfig tls = authority.ClientConfig("localhost");
  tls.alpn = {"h3"};
  const quic::ConnectionPtr silent =
      Must(quic::Dial(ctx, Must(ListenUdp(test::Loopback(0))), server->LocalAddr(), tls, {}));
  const TimePoint handshaken = Now();
  ASSERT_TRUE(test::WaitFor([&] { return silent->Reason().has_value(); }));
  EXPECT_LT(Now() - handshaken, std::chrono::seconds(3));
  const quic::CloseReason reason = *silent->Reason();
  EXPECT_TRUE(reason.remote);
  EXPECT_EQ(reason.code, kCodeAuthenticationTimeout);

  const auto pool = Pool(authority, server, {});
  const StreamPtr user = Must(pool->DialContext(ctx, {.dst_port = 80, .host = "example.com"}));
  ASSERT_OK(user->Write(AsBytes("a")));
  const StreamPtr taken = Must(served->Receive(ctx));
  Sleep(std::chrono::milliseconds(600));
  ASSERT_OK(taken->Write(AsBytes("b")));
  user->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_EQ(test::ReadText(*user, 1).value_or("<failed>"), "b");
  user->Close();
  taken->Close();
  pool->Close();
  server->Close();
}

// Replies that come faster than the client lets the server open streams for them, in the relay
// mode that gives each its own: those that find no stream are lost as on a congested path, which
// the engine must not read as the end of the association's session, and the rest arrive.
TEST(TuicServer, LosesAloneTheRepliesOfABurstThatFindNoStream) {
  const test::TestAuthority authority;
  ServerOption option = OneUser(authority);
  option.quic.datagrams = true;
  auto results = std::make_shared<Channel<std::vector<Status>>>(1);
  option.handlers.udp = [results](RelayedPacket packet) {
    (void)Spawn([results, packet = std::move(packet)] {
      std::vector<Status> sent;
      for (int i = 0; i < 500; ++i) {
        sent.push_back(packet.replies->WriteBack(Bytes(100, 1), packet.target));
      }
      (void)results->TrySend(std::move(sent));
    });
  };
  const auto server = Serve(std::move(option));
  quic::Config config;
  config.datagrams = true;
  const auto pool = Pool(authority, server, {.udp_relay_mode = UdpRelayMode::kQuic}, config);
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  const PacketStreamPtr packets = Must(pool->ListenPacket(ctx, {.network = NetWork::kUdp}));
  ASSERT_OK(packets->WriteTo(Bytes(10), Must(NetAddr::Parse("192.0.2.7:53"))));
  for (const Status& sent : Must(results->Receive(ctx))) {
    EXPECT_TRUE(sent || sent.error().Is(kErrMessageTooLong)) << test::ErrorText(sent);
  }
  packets->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_OK(packets->ReadPacket());
  packets->Close();
  pool->Close();
  server->Close();
}

// A server of one user that hands the test each stream that it is asked to proxy, and a pool of
// clients of it.
struct HandingStreams {
  HandingStreams() {
    ServerOption option = OneUser(authority);
    option.handlers.tcp = [served = served](StreamPtr conn, const NetAddr&, const std::string&) {
      (void)served->TrySend(std::move(conn));
    };
    server = Serve(std::move(option));
    pool = Pool(authority, server, {});
  }
  ~HandingStreams() {
    pool->Close();
    server->Close();
  }

  // A dial that `served` hands on, within `ctx`.
  auto Dial(const Context& ctx) {
    return [this, ctx] { return pool->DialContext(ctx, {.dst_port = 80, .host = "example.com"}); };
  }

  const test::TestAuthority authority;
  const std::shared_ptr<Channel<StreamPtr>> served = std::make_shared<Channel<StreamPtr>>(1);
  std::shared_ptr<Server> server;
  std::shared_ptr<PoolClient> pool;
};

// Each side's stream ends on the other as it was ended: a FIN as the end, an abort as a reset.
TEST(TuicServer, EndsCrossAsTheyWereMade) {
  HandingStreams pair;
  EXPECT_OK(test::CheckEndsCrossEitherWay(
      pair.Dial(Context().WithTimeout(std::chrono::seconds(10))), *pair.served));
}

// A stream whose reader has stopped, as a paused download's, fills its own window and holds no
// other stream of the connection back, either way.
TEST(TuicServer, AStreamThatIsNotReadHoldsNoOther) {
  HandingStreams pair;
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(test::CheckPausedStreamHoldsNoOther(pair.Dial(ctx), *pair.served, download, 1 << 20,
                                                  std::chrono::seconds(10)));
  }
}

// A stream that breaks rather than ends, as the engine's does whose destination could not be
// reached or was reset, reaches the client as a reset, where its clean end read as an empty answer
// that ended in order.
TEST(TuicServer, AStreamThatBrokeReachesTheClientAsAReset) {
  const test::TestAuthority authority;
  ServerOption option = OneUser(authority);
  option.handlers.tcp = [](StreamPtr conn, const NetAddr&, const std::string&) { conn->Abort(); };
  const auto server = Serve(std::move(option));
  const auto pool = Pool(authority, server, {});
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  const StreamPtr stream =
      Must(pool->DialContext(ctx, {.dst_port = 80, .host = "unreachable.example"}));
  ASSERT_OK(stream->Write(AsBytes("GET / HTTP/1.0\r\n\r\n")));
  stream->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_OK(test::CheckReadEnd(*stream, test::Ending::kAbort));
  stream->Close();
  pool->Close();
  server->Close();
}

}  // namespace
}  // namespace kestrune::tuic
