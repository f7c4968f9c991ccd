#include "core/wire/http/head_text.h"

#include "tests/support/result_matchers.h"

namespace kestrune::http {
namespace {

using namespace test;

TEST(HeadText, KeepsWhatWasWritten) {
  constexpr std::string_view kRequest =
      "PURGE http://a/b?c HTTP/1.0\r\nHost: a\r\nx-One: 1\r\nContent-Length: 99999999999\r\n\r\n";
  EXPECT_EQ(AsText(Must(Serialize(Must(ParseRequestHead(kRequest))))), kRequest);
  constexpr std::string_view kResponse = "HTTP/1.1 403 No way\r\nA: 1\r\nA: 2\r\n\r\n";
  EXPECT_EQ(AsText(Must(Serialize(Must(ParseResponseHead(kResponse))))), kResponse);
  EXPECT_EQ(Must(ParseResponseHead("HTTP/1.1 200\r\n\r\n")).status, 200);
}

TEST(HeadText, RefusesAmbiguousHeads) {
  for (const std::string_view fields :
       {"Host: a\r\nHost: b", "Content-Length: 1\r\nContent-Length: 2", "Content-Length: -1",
        "Content-Length: 1\r\nTransfer-Encoding: chunked", "Name : value", "A: b\nC: d"}) {
    EXPECT_FALSE(ParseRequestHead(fmt::format("POST / HTTP/1.1\r\n{}\r\n\r\n", fields))) << fields;
  }
}

}  // namespace
}  // namespace kestrune::http
