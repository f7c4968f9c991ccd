#include "core/Corvane/transport/simple-obfs/obfs.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::obfs {
namespace {

using namespace test;

using Layer = StreamPtr (*)(StreamPtr);
StreamPtr HttpClient(StreamPtr conn) { return NewHTTPObfs(conn, "example.com", 8388); }
StreamPtr TlsClient(StreamPtr conn) { return NewTLSObfs(conn, "example.com"); }

TEST(SimpleObfs, EachDirectionSurvivesAnyDelivery) {
  const std::pair<Layer, Layer> directions[] = {{HttpClient, NewHTTPObfsServer},
                                                {NewHTTPObfsServer, HttpClient},
                                                {TlsClient, NewTLSObfsServer},
                                                {NewTLSObfsServer, TlsClient}};
  for (const auto& [writer, reader] : directions) {
    const auto wire = std::make_shared<ScriptedStream>();
    const StreamPtr stream = writer(wire);
    for (const std::string_view text : {"first", "second"}) ASSERT_OK(stream->Write(AsBytes(text)));
    EXPECT_OK(CheckDecoder([read = reader](StreamPtr in) -> Result<StreamPtr> { return read(in); },
                           wire->written(), AsBytes("firstsecond")));
  }
}

// Neither disguise says anything of its own at a stream's end: one that broke lets its peer take
// what came for no whole, either way round, and one that is closed ends as it always has.
TEST(SimpleObfs, PassesAnAbortToTheConnectionBeneath) {
  const std::pair<Layer, Layer> kinds[] = {{HttpClient, NewHTTPObfsServer},
                                           {TlsClient, NewTLSObfsServer}};
  for (const auto& [client, server] : kinds) {
    for (const bool from_client : {false, true}) {
      for (const Ending how : {Ending::kClose, Ending::kAbort}) {
        SCOPED_TRACE(
            fmt::format("{} {} {}", client == TlsClient, from_client, static_cast<int>(how)));
        const auto [near, far] = TcpPair();
        EXPECT_OK(CheckEndCrosses(*client(near), *server(far), from_client, how));
      }
    }
  }
}

TEST(SimpleObfs, RefusesEndlessHeadsAndOtherRequests) {
  const auto input = [](std::string_view text) {
    return std::make_shared<ScriptedStream>(AsBytes(text));
  };
  EXPECT_FALSE(ReadU8(*HttpClient(input(std::string(32768, 'x') + "\r\n\r\ndata"))));
  EXPECT_FALSE(ReadU8(*NewHTTPObfsServer(input("GET / HTTP/1.1\r\nHost: a\r\n\r\ndata"))));
}

}  // namespace
}  // namespace kestrune::obfs
