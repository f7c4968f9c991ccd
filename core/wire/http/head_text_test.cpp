/*
 * Checks that heads survive parsing and writing unchanged, that ambiguous ones are refused, and
 * that reading from a stream comes to a result even when the peer sends no proper end.
 */
#include "core/wire/http/head_text.h"

#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::http {
namespace {

using namespace test;

TEST(HeadText, KeepsWhatWasWritten) {
  // The Host comes first because Serialize puts it there; elsewhere, the text would come back in
  // another order.
  constexpr std::string_view kRequest =
      "PURGE http://a/b?c HTTP/1.0\r\nHost: a\r\nx-One: 1\r\nContent-Length: 99999999999\r\n\r\n";
  EXPECT_EQ(AsText(Must(Serialize(Must(ParseRequestHead(kRequest))))), kRequest);
  constexpr std::string_view kResponse = "HTTP/1.1 403 No way\r\nA: 1\r\nA: 2\r\n\r\n";
  EXPECT_EQ(AsText(Must(Serialize(Must(ParseResponseHead(kResponse))))), kResponse);
  EXPECT_EQ(Must(ParseResponseHead("HTTP/1.1 200\r\n\r\n")).status, 200);
}

TEST(HeadText, RefusesAmbiguousHeads) {
  // The bare line feed in the last case fails only because the parser is called directly;
  // ReadRequestHead would mend it.
  for (const std::string_view fields :
       {"Host: a\r\nHost: b", "Content-Length: 1\r\nContent-Length: 2", "Content-Length: -1",
        "Content-Length: 1\r\nTransfer-Encoding: chunked", "Name : value", "A: b\nC: d"}) {
    EXPECT_FALSE(ParseRequestHead(fmt::format("POST / HTTP/1.1\r\n{}\r\n\r\n", fields))) << fields;
  }
}

TEST(HeadText, NeverWaitsForAnEndThatWillNotCome) {
  const std::pair<std::string, const char*> cases[] = {
      {"GET / HTTP/1.0\nA: 1\r\n\nbody", "<ok>"},
      {"\x16\x03\x01", "malformed HTTP head: not HTTP"},
      {"GET /" + std::string(kMaxHeadSize, 'a'), "HTTP head too long"},
  };
  for (const auto& [sent, outcome] : cases) {
    const auto [near, far] = Pipe(1 << 20);
    // The far end stays open, so no end of stream rescues a reader that waits for more.
    ASSERT_OK(far->Write(AsBytes(sent)));
    // Short inputs arrive byte by byte, which splits each line end across reads.
    BufferedConn in(WithFaults(near, {.max_read = sent.size() < 100 ? 1 : kNever}));
    in.SetReadDeadline(After(kPatience));
    const Result<RequestHead> head = ReadRequestHead(in);
    EXPECT_EQ(ErrorText(head), outcome);
    EXPECT_TRUE(!head || Must(ReadText(in, 4)) == "body");
  }
}

}  // namespace
}  // namespace kestrune::http
