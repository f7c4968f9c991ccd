#include "core/wire/websocket/conn.h"

#include "core/wire/websocket/upgrade.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::websocket {
namespace {

using namespace test;

Result<StreamPtr> AsServer(StreamPtr wire) { return std::make_shared<Conn>(wire, Side::kServer); }

// The examples of RFC 6455, 1.3 and 5.7.
TEST(WebSocket, ReadsFragmentsAndMasksAndAnswersControlFrames) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const Bytes wire =
      Hex("8185 37fa213d 7f9f4d5158"                 // "Hello", masked
          "0103 48656c  8902 6869  8a00  8002 6c6f"  // a ping and a pong between two fragments
          "8301 ff  8200  8802 03e8  8101 21");  // a reserved opcode; nothing counts after a close
  EXPECT_OK(CheckDecoder(AsServer, wire, AsBytes("HelloHello")));

  const auto peer = std::make_shared<ScriptedStream>(wire);
  Conn conn(peer, Side::kServer);
  ASSERT_OK(ReadAll(conn, 100));
  EXPECT_FALSE(conn.WriteText("late"));
  conn.Close();
  EXPECT_EQ(peer->written(), Hex("8a02 6869  8802 03e8"));
}

TEST(WebSocket, WritesEachLengthFormAndMasksAsAClient) {
  for (const auto& [size, header] :
       {std::pair<size_t, size_t>{125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
    for (const Side side : {Side::kClient, Side::kServer}) {
      const Bytes payload = PatternBytes(size);
      const auto peer = std::make_shared<ScriptedStream>();
      Conn conn(peer, side);
      ASSERT_OK(WriteParts(conn, {ByteView(payload).first(7), ByteView(payload).subspan(7)}));
      EXPECT_EQ(peer->written().size(), header + size + (side == Side::kClient ? 4 : 0));
      conn.Close();
      Conn reader(WithFaults(std::make_shared<ScriptedStream>(peer->written()), {.max_read = 1001}),
                  Side::kServer);
      EXPECT_EQ(Must(ReadAll(reader, size)), payload);
    }
  }
}

TEST(WebSocket, TrustsNoAnnouncedLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"897e 007e", "websocket error: control frame too long"},
      {"887f 7fffffffffffffff", "websocket error: control frame too long"},
      {"827f ffffffffffffffff", "websocket error: invalid frame length"},
      {"827f 7fffffffffffffff 00", "unexpected EOF"},
  };
  for (const auto& [wire, expected] : cases) {
    Conn conn(std::make_shared<ScriptedStream>(Hex(wire)), Side::kServer);
    EXPECT_EQ(ErrorText(ReadAll(conn, 100)), expected);
  }
}

// Only the close frame ends the stream: a peer that has finished sends it, so a connection beneath
// that ends between frames without one was cut, and what came is no whole.
TEST(WebSocket, TakesAnEndWithoutACloseFrameForABreak) {
  const std::pair<std::string_view, ErrorCode> cases[] = {
      {"8202 6869  8802 03e8", kErrEof},
      {"8202 6869", kErrConnectionReset},
      {"8202 6869  82", kErrUnexpectedEof},
  };
  for (const auto& [wire, end] : cases) {
    SCOPED_TRACE(wire);
    Conn conn(std::make_shared<ScriptedStream>(Hex(wire)), Side::kServer);
    EXPECT_EQ(Must(ReadText(conn, 2)), "hi");
    const Result<uint8_t> read = ReadU8(conn);
    EXPECT_TRUE(FailedWith(read, end)) << ErrorText(read);
  }
}

// A connection that broke, as a relay's does whose other side was reset, resets the connection
// beneath without a close frame, so that the peer takes what came for no whole, either way round;
// one that is closed sends the close frame, which is the end.
TEST(WebSocket, PassesAnAbortToTheConnectionBeneath) {
  for (const bool from_client : {false, true}) {
    for (const bool broke : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, broke));
      const auto [near, far] = TcpPair();
      Conn client(near, Side::kClient);
      Conn server(far, Side::kServer);
      EXPECT_OK(
          CheckEndCrosses(client, server, from_client, broke ? Ending::kAbort : Ending::kClose));
    }
  }
}

}  // namespace
}  // namespace kestrune::websocket
