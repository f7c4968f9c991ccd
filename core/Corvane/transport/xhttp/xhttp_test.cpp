#include <gtest/gtest.h>

#include <thread>

#include "core/Corvane/transport/xhttp/client.h"
#include "core/Corvane/transport/xhttp/reuse.h"
#include "core/Corvane/transport/xhttp/server.h"
#include "core/Corvane/transport/xhttp/upload_queue.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/mux/yamux.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/http/http2_stranger.h"
#include "tests/support/http/http3_server.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::xhttp {
namespace {

using test::FailedWith;
using test::Must;

// Copies what a connection sends back to it.
void Echo(StreamPtr conn) {
  uint8_t buffer[16 << 10];
  for (;;) {
    const Result<size_t> got = conn->Read(buffer);
    if (!got || !conn->Write(ByteView(buffer, *got))) return;
  }
}

struct Mode {
  std::string mode;
  std::string alpn;
};

// Of the HTTP version `alpn`, to `server`.
std::shared_ptr<Client> ClientOf(Config config, const test::HttpServer& server,
                                 const std::string& alpn) {
  config.host = server.addr().ToString();
  const NetAddr to = server.addr();
  return Must(Client::New(config, [to, alpn] {
    return NewTransport([to](const Context& ctx, bool) { return ConnectTcp(ctx, to.endpoint()); },
                        {alpn});
  }));
}

class Modes : public testing::TestWithParam<Mode> {
 protected:
  // Of the mode and HTTP version under test, to `server`.
  static std::shared_ptr<Client> ClientOf(Config config, const test::HttpServer& server) {
    return xhttp::ClientOf(std::move(config), server, GetParam().alpn);
  }
};

TEST_P(Modes, CarryAStreamBothWays) {
  Config config{.path = "/tunnel", .mode = GetParam().mode};
  config.sc_min_posts_interval_ms = "1";
  test::HttpServer server(Must(NewServerHandler(config, Echo)));
  const auto client = ClientOf(config, server);
  for (int round = 0; round < 2; ++round) {
    const StreamPtr conn = Must(client->Dial({}));
    ASSERT_OK(test::CheckEcho(*conn, 3 << 20));
    conn->Close();
  }
}

// A client that goes quiet holds the server's handler no longer than the handler's read deadline,
// wherever its upload is to come from.
TEST_P(Modes, AReadDeadlineEndsTheWaitForAnUpload) {
  Config config{.path = "/tunnel", .mode = GetParam().mode};
  Event done;
  std::atomic<bool> timed_out = false;
  test::HttpServer server(Must(NewServerHandler(config, [&](StreamPtr conn) {
    conn->SetReadDeadline(After(300ms));
    uint8_t byte[1];
    timed_out = FailedWith(conn->Read(byte), kErrTimeout);
    done.Set();
  })));
  const auto client = ClientOf(config, server);
  const StreamPtr conn = Must(client->Dial({}));
  ASSERT_OK(done.Wait(Context().WithTimeout(10s)));
  EXPECT_TRUE(timed_out);
  conn->Close();
}

// What was written before the end reaches the server, as a relay ends an upload whose sender is
// done: it half-closes, where it can, and closes.
TEST_P(Modes, BytesWrittenJustBeforeTheEndArrive) {
  Config config{.path = "/tunnel", .mode = GetParam().mode};
  // Longer than a close waits for the last post.
  config.sc_min_posts_interval_ms = "1500";
  Event done;
  std::atomic<size_t> heard = 0;
  test::HttpServer server(Must(NewServerHandler(config, [&](StreamPtr conn) {
    conn->SetReadDeadline(After(5s));
    uint8_t buffer[4096];
    while (const Result<size_t> got = conn->Read(buffer)) heard += *got;
    done.Set();
  })));
  const auto client = ClientOf(config, server);
  const StreamPtr conn = Must(client->Dial({}));
  ASSERT_OK(conn->Write(Bytes(1000, 'x')));
  // Packet-up's pause before the post has begun.
  std::this_thread::sleep_for(100ms);
  if (conn->CloseWrite()) {
    // The relay waits for the other way to end before it closes.
    conn->SetReadDeadline(After(10s));
    uint8_t buffer[64];
    while (conn->Read(buffer)) {
    }
  }
  conn->Close();
  ASSERT_OK(done.Wait(Context().WithTimeout(10s)));
  EXPECT_EQ(heard.load(), 1000u);
}

// A write that can't go out, to a server that takes nothing in, ends at the write deadline, as a
// relay that breaks off a connection sets it.
TEST_P(Modes, AWriteDeadlineEndsAWriteThatCantGoOut) {
  Config config{.path = "/tunnel", .mode = GetParam().mode};
  config.sc_min_posts_interval_ms = "1";
  config.sc_max_each_post_bytes = "10000";
  Event release;
  test::HttpServer server(
      [&](http::Exchange& exchange) { (void)release.Wait(exchange.context()); });
  const auto client = ClientOf(config, server);
  const StreamPtr conn = Must(client->Dial({}));
  Event done;
  Status written;
  TaskGroup writer;
  writer.Spawn([&] {
    const Bytes chunk(64 << 10, 'x');
    for (size_t sent = 0; written && sent < (64 << 20); sent += chunk.size()) {
      written = conn->Write(chunk);
    }
    done.Set();
  });
  std::this_thread::sleep_for(300ms);
  conn->SetWriteDeadline(kExpired);
  const Status ended = done.Wait(Context().WithTimeout(test::kPatience));
  conn->Close();
  release.Set();
  writer.Close();
  ASSERT_OK(ended);
  EXPECT_TRUE(FailedWith(written, kErrTimeout)) << written.error().text();
}

INSTANTIATE_TEST_SUITE_P(Xhttp, Modes,
                         testing::Values(Mode{"packet-up", "h2"}, Mode{"stream-up", "h2"},
                                         Mode{"stream-one", "h2"}, Mode{"packet-up", "http/1.1"},
                                         Mode{"stream-up", "http/1.1"},
                                         Mode{"stream-one", "http/1.1"}),
                         [](const auto& info) {
                           std::string name = info.param.mode + "_" + info.param.alpn;
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

// A session over a connection counts its peer's patience from what the socket beneath the upload,
// or beneath the post under way, takes of it, beneath the other requests of an HTTP/2 connection:
// a stream opened behind an upload through a slow path is waited for while the path drains, and the
// session ends once it takes nothing.
TEST(Client, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  for (const Mode& mode : {Mode{"stream-one", "h2"}, Mode{"stream-up", "http/1.1"},
                           Mode{"packet-up", "h2"}, Mode{"packet-up", "http/1.1"}}) {
    SCOPED_TRACE(mode.mode + " over " + mode.alpn);
    Config config{.path = "/tunnel", .mode = mode.mode};
    test::HttpServer server(Must(NewServerHandler(config, [](StreamPtr conn) {
      test::ReadEveryStream(*mux::NewYamuxServer(std::move(conn)));
    })));
    config.host = server.addr().ToString();
    // The connection dialled first, whose path every later one follows, as the posts' of
    // HTTP/1.1 do, a connection for each post that finds the one before still busy.
    std::shared_ptr<test::SlowUplink> uplink;
    std::mutex dialled;
    const auto client = Must(Client::New(config, [&, to = server.addr()] {
      return NewTransport(
          [&, to](const Context& ctx, bool) -> Result<StreamPtr> {
            auto conn = std::make_shared<test::SlowUplink>(TRY(ConnectTcp(ctx, to)), 4 << 10);
            const std::lock_guard lock(dialled);
            if (uplink == nullptr) {
              uplink = conn;
            } else {
              conn->Follow(*uplink);
            }
            return StreamPtr(conn);
          },
          {mode.alpn});
    }));
    const mux::SessionPtr session = mux::NewYamuxClient(Must(client->Dial({})));
    const StreamPtr upload = Must(session->OpenStream());
    ASSERT_OK(upload->Write(AsBytes("hi")));
    test::ExpectPatienceThroughASlowUpload(session, *uplink, upload);
    client->Close();
  }
}

// A single request ends as a relay ends it once its target is done, while its client still sends:
// the client reads all of the answer and then its end, where a cut connection with the upload
// unread reset it and lost what had not been read yet.
TEST(Server, EndsASingleRequestAsARelayDoes) {
  for (const std::string alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE(alpn);
    const Config config{.host = "localhost", .path = "/tunnel", .mode = "stream-one"};
    test::HttpServer server(Must(NewServerHandler(config, [&](StreamPtr conn) {
      TaskGroup upload;
      upload.Spawn([conn] {
        uint8_t rest[4096];
        while (conn->Read(rest)) {
        }
      });
      // A relay closes what it cannot half-close.
      if (!conn->Write(Bytes(1 << 20, 'y')) || !conn->CloseWrite()) return conn->Close();
      upload.Wait();
      // As the connection's end takes its time to reach a client across a network.
      (void)Sleep({}, 200ms);
    })));
    const NetAddr to = server.addr();
    const auto client = Must(Client::New(config, [to, alpn] {
      return NewTransport([to](const Context& ctx, bool) { return ConnectTcp(ctx, to.endpoint()); },
                          {alpn});
    }));
    // The second may not take the first's connection, which ends with it.
    for (int round = 0; round < 2; ++round) {
      const StreamPtr conn = Must(client->Dial({}));
      std::atomic<bool> reading = true;
      std::thread sender([&] {
        while (reading && conn->Write(Bytes(100, 'x'))) std::this_thread::sleep_for(1ms);
      });
      conn->SetReadDeadline(After(5s));
      size_t heard = 0;
      Result<size_t> got = 0;
      for (uint8_t buffer[4096]; (got = conn->Read(buffer));) {
        heard += *got;
        if (heard < (512 << 10)) std::this_thread::sleep_for(100us);
      }
      reading = false;
      sender.join();
      EXPECT_EQ(heard, size_t{1} << 20);
      EXPECT_TRUE(FailedWith(got, kErrEof)) << test::ErrorText(got);
      (void)conn->CloseWrite();
      conn->Close();
    }
  }
}

// A server that goes away refuses, unseen, the requests that its client sent before it heard so:
// the connection goes again, with what had been written to it, on new requests over the next
// connection to the server that took its place.
TEST(Client, AConnectionThatAServerGoingAwayRefusedGoesAgain) {
  for (const std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config config{.host = "localhost", .path = "/tunnel", .mode = mode};
    config.sc_min_posts_interval_ms = "1";
    const http::Handler handler = Must(NewServerHandler(config, Echo));
    CancelSource leaving, stop;
    TaskGroup servers;
    std::mutex mutex;
    std::shared_ptr<test::HeldBack> first_conn;
    int dialled = 0;
    const auto dial = [&](const Context&, bool) -> Result<StreamPtr> {
      auto [near, far] = Pipe(1 << 20);
      const std::lock_guard lock(mutex);
      const http::ServerOptions options{.accepting =
                                            dialled++ == 0 ? leaving.context() : Context()};
      servers.Spawn(
          [&, far = far, options] { http::ServeConn(stop.context(), far, handler, options); });
      if (first_conn) return near;
      first_conn = std::make_shared<test::HeldBack>(near);
      return StreamPtr(first_conn);
    };
    const auto client = Must(Client::New(config, [&] { return NewTransport(dial, {"h2"}); }));

    const StreamPtr first = Must(client->Dial({}));
    first->SetReadDeadline(After(5s));
    ASSERT_OK(first->Write(AsBytes("one")));
    EXPECT_EQ(test::ErrorText(test::ReadText(*first, 3)), "<ok>");

    first_conn->Hold();
    leaving.Cancel();
    const StreamPtr second = Must(client->Dial({}));
    ASSERT_OK(second->Write(AsBytes("two")));
    std::this_thread::sleep_for(100ms);
    first_conn->LetThrough();
    second->SetReadDeadline(After(5s));
    const Result<std::string> echoed = test::ReadText(*second, 3);
    EXPECT_EQ(test::ErrorText(echoed), "<ok>");
    EXPECT_EQ(echoed.value_or(""), "two");

    second->Close();
    first->Close();
    client->Close();
    stop.Cancel();
    servers.Wait();
  }
}

// Dials a new QUIC connection to the server at each call.
QuicDial DialHttp3(const test::TestAuthority& authority, const NetAddr& server) {
  return [&authority, server](const Context& ctx) -> Result<quic::ConnectionPtr> {
    tls::ClientConfig tls = authority.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return quic::Dial(ctx, TRY(ListenUdp(test::Loopback())), server, tls, {});
  };
}

class Http3Modes : public testing::TestWithParam<std::string> {};

TEST_P(Http3Modes, CarryAStreamBothWays) {
  Config config{.path = "/tunnel", .mode = GetParam()};
  config.sc_min_posts_interval_ms = "1";
  const test::TestAuthority authority;
  test::Http3Server server(Must(NewServerHandler(config, Echo)),
                           authority.ServerConfig({"localhost"}));
  config.host = "localhost";
  const auto client = Must(
      Client::New(config, [&] { return NewHttp3Transport(DialHttp3(authority, server.addr())); }));
  for (int round = 0; round < 2; ++round) {
    const StreamPtr conn = Must(client->Dial(Context().WithTimeout(10s)));
    ASSERT_OK(test::CheckEcho(*conn, 3 << 20));
    conn->Close();
  }
}

// A connection whose reader has stopped, as a paused download's, holds no other connection of the
// same HTTP/3 connection back, either way.
TEST_P(Http3Modes, AConnectionThatIsNotReadHoldsNoOther) {
  Config config{.path = "/tunnel", .mode = GetParam()};
  config.sc_min_posts_interval_ms = "1";
  const test::TestAuthority authority;
  const auto served = std::make_shared<Channel<StreamPtr>>(1);
  // Each connection is the server's until its handler returns: they return as the test ends.
  const auto ended = std::make_shared<Channel<bool>>(1);
  test::Http3Server server(
      Must(NewServerHandler(config,
                            [served, ended](StreamPtr conn) {
                              (void)served->TrySend(conn);
                              (void)ended->Receive(Context().WithTimeout(test::kPatience));
                            })),
      authority.ServerConfig({"localhost"}));
  config.host = "localhost";
  const auto client = Must(
      Client::New(config, [&] { return NewHttp3Transport(DialHttp3(authority, server.addr())); }));
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(test::CheckPausedStreamHoldsNoOther(
        [&] { return client->Dial(Context().WithTimeout(10s)); }, *served, download, 1 << 20, 10s));
  }
  ended->Close();
}

// An end that broke, as a relay's does whose other side was reset, reaches the other end over
// HTTP/2 and HTTP/3 as a reset, so that what came is taken for no whole, wherever the protocol
// tells a broken end from a finished one: a streamed upload, whose request the client resets, and
// any download, whose response the server resets. Posts have no end at all. A streamed upload
// reads as broken too once the server's padding, written to its response, has found its client
// gone and closed it before the reset was read.
TEST(Server, AnAbortReachesTheOtherEndAsBroken) {
  const struct {
    std::string mode;
    bool http3;
    bool from_client;
    bool read_after_padding = false;
  } rows[] = {{"stream-one", false, true},      {"stream-up", false, true},
              {"stream-one", false, false},     {"stream-up", false, false},
              {"packet-up", false, false},      {"stream-one", true, true},
              {"stream-up", true, true},        {"stream-one", true, false},
              {"stream-up", true, false},       {"packet-up", true, false},
              {"stream-up", false, true, true}, {"stream-up", true, true, true}};
  const test::TestAuthority authority;
  for (const auto& [mode, http3, from_client, read_after_padding] : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}{}", mode, http3 ? "h3" : "h2", from_client,
                             read_after_padding ? " after padding" : ""));
    Config config{.path = "/tunnel", .mode = mode};
    config.sc_min_posts_interval_ms = "1";
    if (read_after_padding) config.sc_stream_up_server_secs = "1";
    std::mutex mutex;
    StreamPtr served;
    Event done;
    const http::Handler handler = Must(NewServerHandler(config, [&](StreamPtr conn) {
      {
        const std::lock_guard lock(mutex);
        served = conn;
      }
      (void)done.Wait(Context().WithTimeout(test::kPatience));
    }));
    std::optional<test::HttpServer> server;
    std::optional<test::Http3Server> server3;
    std::shared_ptr<Client> client;
    if (http3) {
      server3.emplace(handler, authority.ServerConfig({"localhost"}));
      config.host = "localhost";
      client = Must(Client::New(
          config, [&] { return NewHttp3Transport(DialHttp3(authority, server3->addr())); }));
    } else {
      server.emplace(handler);
      client = ClientOf(config, *server, "h2");
    }
    const StreamPtr conn = Must(client->Dial({}));
    ASSERT_OK(conn->Write(AsBytes("hi")));
    ASSERT_TRUE(test::WaitFor([&] {
      const std::lock_guard lock(mutex);
      return served != nullptr;
    }));
    EXPECT_EQ(Must(test::ReadText(*served, 2)), "hi");
    if (read_after_padding) {
      conn->Abort();
      // The second padding goes a second after the first.
      std::this_thread::sleep_for(1500ms);
      EXPECT_OK(test::CheckReadEnd(*served, test::Ending::kAbort));
    } else {
      EXPECT_OK(test::CheckEndReaches(from_client ? *conn : *served, from_client ? *served : *conn,
                                      test::Ending::kAbort));
    }
    done.Set();
    conn->Close();
  }
}

// Over HTTP/3 too, where the upload and each post are a stream of one QUIC connection, a session
// counts its peer's patience from the packets that carry them.
TEST(Http3, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  for (const std::string mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config config{.path = "/tunnel", .mode = mode};
    const test::TestAuthority authority;
    test::Http3Server server(
        Must(NewServerHandler(
            config,
            [](StreamPtr conn) { test::ReadEveryStream(*mux::NewYamuxServer(std::move(conn))); })),
        authority.ServerConfig({"localhost"}));
    config.host = "localhost";
    std::shared_ptr<test::SlowPackets> uplink;
    const auto client = Must(Client::New(config, [&, to = server.addr()] {
      return NewHttp3Transport([&, to](const Context& ctx) -> Result<quic::ConnectionPtr> {
        tls::ClientConfig tls = authority.ClientConfig("localhost");
        tls.alpn = {"h3"};
        uplink = std::make_shared<test::SlowPackets>(TRY(ListenUdp(test::Loopback())), 4 << 10);
        return quic::Dial(ctx, uplink, to, tls, {});
      });
    }));
    const mux::SessionPtr session = mux::NewYamuxClient(Must(client->Dial({})));
    const StreamPtr upload = Must(session->OpenStream());
    ASSERT_OK(upload->Write(AsBytes("hi")));
    test::ExpectPatienceThroughASlowUpload(session, *uplink, upload);
    client->Close();
    uplink->Close();
  }
}

// The answer to a post is read to its end, and a server that never ends it holds the connection's
// close no longer than the close waits for the last post.
TEST(Http3, AnAnswerThatNeverEndsHoldsNoClose) {
  Config config{.path = "/tunnel", .mode = "packet-up"};
  config.sc_min_posts_interval_ms = "1";
  const test::TestAuthority authority;
  Event release;
  test::Http3Server server(
      [&](http::Exchange& exchange) {
        uint8_t sink[4096];
        while (exchange.Read(sink)) {
        }
        if (exchange.WriteResponse({.status = 200})) (void)release.Wait(exchange.context());
      },
      authority.ServerConfig({"localhost"}));
  config.host = "localhost";
  const auto client = Must(
      Client::New(config, [&] { return NewHttp3Transport(DialHttp3(authority, server.addr())); }));
  const StreamPtr conn = Must(client->Dial(Context().WithTimeout(10s)));
  ASSERT_OK(conn->Write(Bytes(100, 'x')));
  std::this_thread::sleep_for(300ms);
  Event closed;
  TaskGroup closer;
  closer.Spawn([&] {
    conn->Close();
    closed.Set();
  });
  EXPECT_OK(closed.Wait(Context().WithTimeout(test::kPatience)));
  release.Set();
  closer.Close();
}

INSTANTIATE_TEST_SUITE_P(Xhttp, Http3Modes, testing::Values("packet-up", "stream-up", "stream-one"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

// A streamed upload hears from its server now and then, as a page would, until its client goes.
TEST(Server, KeepsAStreamedUploadAliveWithPadding) {
  const test::LeakCheck leaks;
  Config config{.path = "/up", .mode = "stream-up", .x_padding_bytes = "900-1000"};
  config.sc_stream_up_server_secs = "1";
  test::HttpServer server(Must(NewServerHandler(config, Echo)));
  config.host = server.addr().ToString();
  const NetAddr to = server.addr();
  const TransportPtr transport = NewTransport(
      [to](const Context& ctx, bool) { return ConnectTcp(ctx, to.endpoint()); }, {"http/1.1"});
  const http::CallPtr call =
      Must(transport->Open({}, Must(config.StreamRequest("POST", "session", true)), true));
  call->SetReadDeadline(After(10s));
  EXPECT_EQ(Must(call->ReadResponse()).status, 200);
  // More than one beat's worth.
  size_t heard = 0;
  while (heard <= 1000) {
    uint8_t got[2048];
    const size_t count = Must(call->Read(got));
    EXPECT_EQ(std::count(got, got + count, 'X'), static_cast<ptrdiff_t>(count));
    heard += count;
  }
  call->Close();
}

// A stranger who sends a post's head and stops before the end of its body holds its connection
// and its task no longer than the body keeps coming.
TEST(Server, RefusesAPostWhoseBodyStopsComing) {
  const test::LeakCheck leaks;
  Config config{.path = "/up", .mode = "packet-up"};
  test::HttpServer server(Must(NewServerHandler(config, Echo, nullptr, 300ms)));
  config.host = "localhost";
  http::RequestHead head = Must(config.PacketRequest("session", "0", {})).first;
  head.headers.Set("Content-Length", "10");
  Bytes request = Must(http::Serialize(head));
  Append(request, AsBytes("abc"));
  const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
  ASSERT_OK(conn->Write(request));
  conn->SetReadDeadline(After(5s));
  const auto in = NewBufferedConn(conn);
  EXPECT_EQ(Must(http::ReadResponseHead(*in)).status, 400);
  conn->Close();
}

// A stranger who asks again and again for what is not there and reads none of the refusals is let
// go once one has waited to be written as long as a post's body may take: he would hold the
// connection and its task for good.
TEST(Server, LetsGoOfAStrangerWhoReadsNoneOfItsRefusals) {
  const test::LeakCheck leaks;
  const http::Handler handler =
      Must(NewServerHandler({.path = "/up", .mode = "packet-up"}, Echo, nullptr, 300ms));
  EXPECT_TRUE(test::LetsGoOfAPeerThatReadsNothing(
      [&](StreamPtr conn) { http::ServeConn({}, std::move(conn), handler); },
      "GET /elsewhere HTTP/1.1\r\nHost: a\r\n\r\n", 200, 5s));
}

// Over HTTP/2 a stranger holds up the refusals by giving no window for them, though he reads all
// that comes. Each is let go once it has waited as long as a post's body may take, whether he
// asked outside the path or on it for what is not there.
TEST(Server, LetsGoOfAStrangerWhoGivesNoWindowForItsRefusals) {
  const test::LeakCheck leaks;
  const http::Handler handler =
      Must(NewServerHandler({.path = "/up", .mode = "packet-up"}, Echo, nullptr, 300ms));
  for (const std::string_view target : {"/elsewhere", "/up/"}) {
    EXPECT_TRUE(test::LetsGoOfAnHttp2PeerThatGivesNoWindow(
        [&](StreamPtr conn) { http::ServeConn({}, std::move(conn), handler); }, target, 10, 8s))
        << target;
  }
}

// Posts that wait for a download that never comes are all held in memory: a stranger who knows
// the path and sends the largest posts to session after session, none of them with its first
// post, is refused long before the server holds what every pending session could take in.
TEST(Server, BoundsWhatPendingSessionsHold) {
  Config config{.path = "/up", .mode = "packet-up"};
  test::HttpServer server(Must(NewServerHandler(config, Echo)));
  config.host = "localhost";
  const Bytes payload(1000000, 'x');
  size_t held = 0;
  int status = 200;
  for (int session = 0; status == 200 && held < (160u << 20); ++session) {
    // Up to the default number of posts that a session keeps ahead of the missing first one.
    for (int seq = 1; seq <= 31 && status == 200; ++seq) {
      auto [head, body] = Must(
          config.PacketRequest(fmt::format("stranger{}", session), std::to_string(seq), payload));
      head.headers.Set("Content-Length", std::to_string(body.size()));
      head.headers.Set("Connection", "close");
      Bytes request = Must(http::Serialize(head));
      Append(request, body);
      const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
      ASSERT_OK(conn->Write(request));
      conn->SetReadDeadline(After(10s));
      status = Must(http::ReadResponseHead(*NewBufferedConn(conn))).status;
      conn->Close();
      if (status == 200) held += body.size();
    }
  }
  EXPECT_EQ(status, 503);
  EXPECT_LE(held, 64u << 20);
}

// A post counts towards that bound as its body comes, not once it has come whole: where the
// settings let one post be larger than the bound, a stranger's is refused before the server has
// taken in more than the bound, however much more he says is to come.
TEST(Server, CountsAPostsBodyAsItComes) {
  const test::LeakCheck leaks;
  Config config{.path = "/up", .mode = "packet-up"};
  config.sc_max_each_post_bytes = "1000000000";
  test::HttpServer server(Must(NewServerHandler(config, Echo, nullptr, 3s)));
  config.host = "localhost";
  http::RequestHead head = Must(config.PacketRequest("stranger", "1", {})).first;
  head.headers.Set("Content-Length", "1000000000");
  const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
  ASSERT_OK(conn->Write(Must(http::Serialize(head))));
  // Somewhat more than the bound, and then nothing, as from a sender that stalls.
  std::thread sender([conn] {
    const Bytes piece(1 << 20, 'x');
    for (int i = 0; i < 70; ++i)
      if (!conn->Write(piece)) return;
  });
  conn->SetReadDeadline(After(20s));
  const Result<http::ResponseHead> answer = http::ReadResponseHead(*NewBufferedConn(conn));
  conn->Close();
  sender.join();
  ASSERT_OK(answer);
  EXPECT_EQ(answer->status, 503);
}

// Once a session's download has come, its posts are no longer counted towards what pending
// sessions hold: a stranger who opens a download for a session of his own holds no more of the
// server's memory with twenty posts at once than with a few, whether they wait for room in a queue
// that nobody reads yet or their bodies stop just short of their end.
TEST(Server, BoundsThePostsUnderWayInAConnectedSession) {
  for (const size_t missing : {0, 1}) {
    SCOPED_TRACE(missing == 0 ? "waiting for room" : "body still coming");
    Config config{.path = "/up", .mode = "packet-up"};
    config.sc_max_buffered_posts = "2";
    Event release;
    test::HttpServer server(Must(NewServerHandler(
        config, [&](StreamPtr) { (void)release.Wait(Context().WithTimeout(20s)); }, nullptr, 10s)));
    config.host = "localhost";
    const auto send = [&](const Bytes& request) {
      const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
      EXPECT_OK(conn->Write(request));
      return conn;
    };
    const StreamPtr download =
        send(Must(http::Serialize(Must(config.StreamRequest("GET", "stranger", false)))));
    download->SetReadDeadline(After(5s));
    ASSERT_EQ(Must(http::ReadResponseHead(*NewBufferedConn(download))).status, 200);

    const Bytes payload(100000, 'x');
    std::vector<StreamPtr> posts;
    for (int seq = 0; seq < 20; ++seq) {
      auto [head, body] = Must(config.PacketRequest("stranger", std::to_string(seq), payload));
      head.headers.Set("Content-Length", std::to_string(body.size()));
      Bytes request = Must(http::Serialize(head));
      Append(request, ByteView(body).first(body.size() - missing));
      posts.push_back(send(request));
    }
    std::atomic<size_t> stored = 0, refused = 0, held = 0;
    std::vector<std::thread> answers;
    const TimePoint deadline = After(2s);
    for (const StreamPtr& post : posts) {
      answers.emplace_back([&, post] {
        post->SetReadDeadline(deadline);
        const Result<http::ResponseHead> answer = http::ReadResponseHead(*NewBufferedConn(post));
        if (!answer) {
          ++held;
        } else {
          EXPECT_TRUE(answer->status == 200 || answer->status == 503) << answer->status;
          ++(answer->status == 200 ? stored : refused);
        }
      });
    }
    for (std::thread& answer : answers) answer.join();
    // The queue keeps one post more than its limit, and as many as the limit may be on their way.
    EXPECT_LE(stored, missing == 0 ? 3u : 0u);
    EXPECT_LE(held, 2u);
    EXPECT_GE(refused, 15u);
    release.Set();
    for (const StreamPtr& post : posts) post->Close();
    download->Close();
  }
}

TEST(UploadQueue, PutsPostsInOrderAndDropsOnesAlreadyRead) {
  UploadQueue queue(30);
  ASSERT_OK(queue.Push(2, Bytes{'c'}));
  ASSERT_OK(queue.Push(0, Bytes{'a'}));
  ASSERT_OK(queue.Push(1, Bytes{}));
  ASSERT_OK(queue.Push(3, Bytes{'b'}));
  uint8_t out[8];
  EXPECT_EQ(Must(queue.Read(out)), 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(Must(queue.Read(out)), 1u);
  EXPECT_EQ(out[0], 'c');
  ASSERT_OK(queue.Push(0, Bytes{'z'}));  // sent again: dropped
  EXPECT_EQ(Must(queue.Read(out)), 1u);
  EXPECT_EQ(out[0], 'b');
  queue.Close();
  EXPECT_TRUE(FailedWith(queue.Read(out), kErrEof));
}

TEST(UploadQueue, FailsWhenTooManyPostsWaitForAMissingOne) {
  UploadQueue queue(2);
  for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_OK(queue.Push(seq, Bytes{'x'}));
  uint8_t out[8];
  EXPECT_TRUE(FailedWith(queue.Read(out), kErrQueueTooLarge));
  EXPECT_FALSE(queue.Push(4, Bytes{'x'}, Context().WithTimeout(10ms)));
}

// A post sent again while the queue is full waits for room; if its first copy is read meanwhile,
// it is dropped once it gets in, rather than hold room that no later post can have.
TEST(UploadQueue, DropsAPostSentAgainThatWasReadWhileItWaited) {
  UploadQueue queue(1);
  ASSERT_OK(queue.Push(1, Bytes{'b'}));
  ASSERT_OK(queue.Push(0, Bytes{'a'}));
  TaskGroup again;
  again.Spawn([&] { EXPECT_OK(queue.Push(0, Bytes{'a'}, Context().WithTimeout(5s))); },
              Placement::kNextLoop);
  std::this_thread::sleep_for(100ms);
  uint8_t out[8];
  EXPECT_EQ(Must(queue.Read(out)), 1u);
  again.Wait();
  EXPECT_EQ(Must(queue.Read(out)), 1u);
  EXPECT_EQ(out[0], 'b');
  ASSERT_OK(queue.Push(3, Bytes{'d'}));
  ASSERT_OK(queue.Push(2, Bytes{'c'}, Context().WithTimeout(1s)));
  for (const char expected : {'c', 'd'}) {
    const Result<size_t> read = queue.Read(out);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(out[0], expected);
  }
}

// An upload that keeps the last read deadline it was given, and takes its time over the first.
class DeadlineKeeper final : public Stream {
 public:
  explicit DeadlineKeeper(std::function<void()> first) : first_(std::move(first)) {}

  Result<size_t> Read(MutableBytes) override { return Fail(kErrEof); }
  Status Write(ByteView) override { return {}; }
  void Close() override {}
  void SetReadDeadline(TimePoint deadline) override {
    if (const auto first = std::exchange(first_, nullptr)) first();
    deadline_ = deadline;
  }
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }

  std::atomic<TimePoint> deadline_{};

 private:
  std::function<void()> first_;
};

// The handler may set its deadline while the streamed upload is being attached: the later setting
// holds, or a read of the upload would never end.
TEST(UploadQueue, ADeadlineSetWhileTheUploadIsAttachedHolds) {
  UploadQueue queue(2);
  const TimePoint deadline = After(300ms);
  std::thread handler;
  const auto upload = std::make_shared<DeadlineKeeper>([&] {
    handler = std::thread([&] { queue.SetReadDeadline(deadline); });
    std::this_thread::sleep_for(50ms);
  });
  ASSERT_OK(queue.Attach(upload));
  handler.join();
  EXPECT_EQ(upload->deadline_.load(), deadline);
}

TEST(Config, RangesAndLimits) {
  struct Case {
    std::string text;
    std::string fallback;
    std::optional<Range> want;
  };
  for (const Case& c : std::vector<Case>{{"", "30", Range{30, 30}},
                                         {" 5 - 9 ", "", Range{5, 9}},
                                         {"9-5", "", std::nullopt},
                                         {"1-2-3", "", std::nullopt},
                                         {"-5", "", std::nullopt},
                                         {"x", "", std::nullopt}}) {
    const Result<Range> got = ParseRange(c.text, c.fallback);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(got->min, c.want->min);
      EXPECT_EQ(got->max, c.want->max);
    }
  }
  EXPECT_EQ(ParseRange("9-5", "").error().text(), "invalid range: 9-5");
  const Config zero_posts{.sc_max_each_post_bytes = "0"};
  EXPECT_EQ(zero_posts.ScMaxEachPostBytes().error().text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  const Config small_posts{.sc_max_each_post_bytes = "0-10"};
  EXPECT_EQ(small_posts.ScMaxEachPostBytes()->min, 1);
  const Config unknown{.uplink_data_placement = "elsewhere"};
  EXPECT_FALSE(unknown.Validate());
  const Config huge{.x_padding_bytes = "1-99999999"};
  EXPECT_FALSE(huge.Validate());
  const Config chunks{.uplink_chunk_size = "10-20"};
  EXPECT_EQ(chunks.UplinkChunkSize()->max, 64);
  const Config cookies{.uplink_data_placement = "cookie"};
  EXPECT_EQ(cookies.UplinkChunkSize()->min, 2048);
  const Config path{.path = "abc"};
  EXPECT_EQ(path.NormalizedPath(), "/abc/");
  const Config queried{.path = "abc", .session_placement = "query", .seq_placement = "query"};
  EXPECT_EQ(queried.NormalizedPath(), "/abc");
  const Config two_letters{.session_table = "ab"};
  EXPECT_TRUE(two_letters.SessionIdGenerator());
  const Config too_few{.session_table = "ab", .session_length = "4-8"};
  EXPECT_EQ(too_few.SessionIdGenerator().error().text(),
            "session-table or session-length is too small");
  const Config uuid{.session_table = "uuid"};
  EXPECT_EQ(Must(uuid.SessionIdGenerator())().size(), 36u);
}

TEST(Config, MetaGoesWhereItIsPlacedAndComesBack) {
  for (const std::string placement : {"path", "query", "cookie", "header"}) {
    const Config config{.path = "/p", .session_placement = placement, .seq_placement = placement};
    http::RequestHead request{.target = config.NormalizedPath()};
    config.ApplyMeta(request.target, request.headers, "abc", "7");
    if (placement == "path") {
      EXPECT_EQ(request.target, "/p/abc/7");
    }
    EXPECT_EQ(config.ExtractMeta(request, config.NormalizedPath()),
              std::pair(std::string("abc"), std::string("7")))
        << placement;
  }
}

TEST(Padding, IsGeneratedFoundAndJudged) {
  EXPECT_EQ(GeneratePadding("other", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("", 0), "");
  const std::string token = GeneratePadding("tokenish", 100);
  EXPECT_NEAR(static_cast<double>(HuffmanLength(token)), 100, 2);
  EXPECT_TRUE(IsPaddingValid(std::string(100, 'X'), {100, 1000}, ""));
  EXPECT_FALSE(IsPaddingValid(std::string(99, 'X'), {100, 1000}, ""));
  const http::RequestHead request =
      Must(Config{.host = "h", .path = "/p/"}.StreamRequest("GET", "s", false));
  EXPECT_TRUE(request.headers.Get("Referer").starts_with("https://h/p/?x_padding=XXX"));
  EXPECT_TRUE(IsPaddingValid(Config().ExtractPadding(request), {100, 1000}, ""));
}

// Wherever the settings put the padding, the server finds it and judges it by the same method.
TEST(Padding, ObfuscatedPaddingIsFoundWhereverItIsPut) {
  for (const std::string_view placement : {"header", "queryInHeader", "query", "cookie"}) {
    for (const std::string_view method : {"repeat-x", "tokenish"}) {
      SCOPED_TRACE(fmt::format("{} {}", placement, method));
      const Config config{.host = "h",
                          .path = "/p/",
                          .x_padding_obfs_mode = true,
                          .x_padding_key = "pad",
                          .x_padding_header = "X-Pad",
                          .x_padding_placement = std::string(placement),
                          .x_padding_method = std::string(method)};
      const http::RequestHead request = Must(config.StreamRequest("GET", "s", false));
      EXPECT_FALSE(request.headers.Has("Referer"));
      const std::string padding = config.ExtractPadding(request);
      EXPECT_TRUE(IsPaddingValid(padding, {100, 1000}, config.PaddingMethod())) << padding;
      // The default form is not where this server looks.
      EXPECT_EQ(config.ExtractPadding(Must(Config{.host = "h"}.StreamRequest("GET", "s", false))),
                "");
      http::Headers response;
      config.PadResponse(request, response, 200);
      EXPECT_EQ(response.empty(), placement == "query");
    }
  }
}

TEST(BrowserHeaders, FollowTheChosenProfile) {
  http::Headers chrome;
  ApplyBrowserHeaders(chrome);
  EXPECT_TRUE(chrome.Get("User-Agent").find("Chrome/") != std::string_view::npos);
  EXPECT_EQ(chrome.Get("Priority"), "u=1, i");
  EXPECT_EQ(chrome.Get("Sec-CH-UA-Platform"), "\"Windows\"");
  http::Headers firefox{{"User-Agent", "firefox"}, {"Accept", "text/plain"}};
  ApplyBrowserHeaders(firefox);
  EXPECT_EQ(firefox.Get("Accept"), "text/plain");
  EXPECT_EQ(firefox.Get("Priority"), "u=4");
  EXPECT_FALSE(firefox.Has("Sec-CH-UA"));
  http::Headers own{{"User-Agent", "MyAgent/1"}};
  ApplyBrowserHeaders(own);
  EXPECT_EQ(own.size(), 1u);
}

// A transport that only tells which one it is, and whether it was closed.
class NumberedTransport final : public Transport {
 public:
  NumberedTransport(int number, std::vector<int>& closed) : number_(number), closed_(closed) {}
  Result<http::CallPtr> Open(const Context&, const http::RequestHead&, bool) override {
    return Fail("{}", number_);
  }
  Result<http::Response> Do(const Context&, http::RequestHead, ByteView,
                            const http::CallSeen&) override {
    return Fail("{}", number_);
  }
  void CloseIdleConnections() override { closed_.push_back(number_); }

 private:
  const int number_;
  std::vector<int>& closed_;
};

class Reuse : public testing::Test {
 protected:
  std::shared_ptr<ReuseManager> Manager(ReuseConfig config) {
    return Must(ReuseManager::New(
        config, [this] { return std::make_shared<NumberedTransport>(made_++, closed_); }));
  }
  static int NumberOf(const TransportPtr& transport) {
    return std::stoi(test::ErrorText(transport->Open({}, {}, false)));
  }
  std::vector<int> Numbers(const std::vector<TransportPtr>& handles) {
    std::vector<int> numbers;
    for (const auto& handle : handles) numbers.push_back(NumberOf(handle));
    return numbers;
  }

  int made_ = 0;
  std::vector<int> closed_;
};

TEST_F(Reuse, SpreadsOverTheFirstConnectionsThenSharesTheLeastUsed) {
  const auto manager = Manager({.max_connections = "2"});
  std::vector<TransportPtr> held;
  for (int i = 0; i < 3; ++i) held.push_back(manager->GetTransport());
  EXPECT_EQ(Numbers(held), (std::vector{0, 1, 0}));
  held.push_back(manager->GetTransport());
  EXPECT_EQ(NumberOf(held.back()), 1);
  held.erase(held.begin());  // transport 0 now has one use, 1 has two
  EXPECT_EQ(NumberOf(manager->GetTransport()), 0);
}

TEST_F(Reuse, MakesANewTransportWhenEveryOneIsAtItsLimit) {
  {
    const auto manager = Manager({.max_concurrency = "1"});
    std::vector<TransportPtr> held{manager->GetTransport(), manager->GetTransport()};
    EXPECT_EQ(Numbers(held), (std::vector{0, 1}));
    held.pop_back();
    EXPECT_EQ(NumberOf(manager->GetTransport()), 1);  // free again
  }
  made_ = 0;
  closed_.clear();
  {
    // Handed out three times in all: once new and twice again.
    const auto manager = Manager({.c_max_reuse_times = "2"});
    std::vector<TransportPtr> held;
    for (int i = 0; i < 4; ++i) held.push_back(manager->GetTransport());
    EXPECT_EQ(Numbers(held), (std::vector{0, 0, 0, 1}));
    held.clear();
    EXPECT_EQ(closed_, std::vector{0});  // worn out once idle; 1 may serve again
  }
}

TEST_F(Reuse, RetiresTransportsByRequestsAndAge) {
  {
    const auto manager = Manager({.h_max_request_times = "1"});
    TransportPtr first = manager->GetTransport();
    EXPECT_EQ(NumberOf(first), 0);
    first = nullptr;
    EXPECT_EQ(closed_, std::vector{0});
    EXPECT_EQ(NumberOf(manager->GetTransport()), 1);
  }
  made_ = 0;
  closed_.clear();
  const auto manager = Manager({.h_max_reusable_secs = "1"});
  TransportPtr busy = manager->GetTransport();
  TransportPtr idle = manager->GetTransport();
  idle = nullptr;
  std::this_thread::sleep_for(1100ms);
  // Still in use, so still picked; released old, it closes.
  TransportPtr again = manager->GetTransport();
  EXPECT_EQ(NumberOf(again), 0);
  EXPECT_TRUE(closed_.empty());
  busy = nullptr;
  again = nullptr;
  EXPECT_EQ(closed_, std::vector{0});
  EXPECT_EQ(NumberOf(manager->GetTransport()), 1);
  manager->Close();
  EXPECT_EQ(closed_, (std::vector{0, 1}));
}

TEST_F(Reuse, RefusesABadLimitByName) {
  EXPECT_EQ(test::ErrorText(ReuseManager::New(ReuseConfig{.max_concurrency = "x"}, nullptr)),
            "invalid max-concurrency: invalid number: \"x\"");
  EXPECT_EQ(test::ErrorText(ReuseManager::New(ReuseConfig{.h_max_reusable_secs = "5-1"}, nullptr)),
            "invalid h-max-reusable-secs: invalid range: 5-1");
  EXPECT_EQ(Must(ReuseManager::New(std::nullopt, nullptr)), nullptr);
}

}  // namespace
}  // namespace kestrune::xhttp
