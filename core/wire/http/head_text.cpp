/*
 * Turns HTTP/1 heads into bytes and back, leaving the syntax to Boost.Beast's parser, whose
 * callbacks gather the parts of a head. Writing validates the head first and then joins the start
 * line and the fields. Reading peeks at the buffered bytes until an empty line shows, parses the
 * text up to there, and takes it from the stream only afterwards. A request's Host lives in a
 * field of its own, apart from the other headers, on both paths.
 */
#include "core/wire/http/head_text.h"

#include <boost/beast/http/basic_parser.hpp>

#include "base/text.h"

namespace kestrune::http {
namespace {

namespace beast = boost::beast;

// Anything but 1.0 is written as HTTP/1.1, a head marked kHttp2 included.
std::string_view VersionText(Version version) {
  return version == Version::kHttp10 ? "HTTP/1.0" : "HTTP/1.1";
}

Bytes WithFields(std::string text, const Headers& headers) {
  for (const auto& [name, value] : headers) text.append(name + ": ").append(value).append("\r\n");
  return ToBytes(text + "\r\n");
}

// Takes a head of either kind apart, and stops before the body.
template <bool kIsRequest>
class HeadParser final : public beast::http::basic_parser<kIsRequest> {
 public:
  // The text must hold the whole head: Beast reports one that lacks its empty line as an error
  // too.
  Status Parse(std::string_view text) {
    this->header_limit(kMaxHeadSize);
    // Beast checks a Content-Length against its body limit while it parses the head. With the
    // default limit, a head that announces 99999999999 bytes would be refused here, though no body
    // is read.
    this->body_limit(UINT64_MAX);
    beast::error_code error;
    this->put(boost::asio::buffer(text.data(), text.size()), error);
    if (error) return Fail("malformed HTTP head: {}", error.message());
    return {};
  }

  RequestHead request;
  ResponseHead response;
  Headers headers;

 private:
  using Text = beast::string_view;
  using Code = beast::error_code;

  // Beast gives the version as ten times the major number plus the minor: 10 for 1.0, 11 for 1.1.
  static Version ToVersion(int number) { return number < 11 ? Version::kHttp10 : Version::kHttp11; }

  void on_request_impl(beast::http::verb, Text method, Text target, int version, Code&) override {
    request = {.method = method, .target = target, .version = ToVersion(version)};
  }
  void on_response_impl(int status, Text reason, int version, Code&) override {
    response = {status, reason, ToVersion(version)};
  }
  void on_field_impl(beast::http::field, Text name, Text value, Code&) override {
    headers.Add(name, value);
  }
  void on_header_impl(Code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, Code&) override {}
  size_t on_body_impl(Text, Code&) override { return 0; }
  void on_chunk_header_impl(uint64_t, Text, Code&) override {}
  size_t on_chunk_body_impl(uint64_t, Text, Code&) override { return 0; }
  void on_finish_impl(Code&) override {}
};

Failure HeadTooLong() { return Fail(Error(kErrMessageTooLong, "HTTP head too long")); }

// Where the first empty line ends, searching from `from`. Lines may end in a bare line feed.
std::optional<size_t> FindHeadEnd(std::string_view text, size_t from) {
  while ((from = text.find('\n', from)) != std::string_view::npos) {
    // Both returns count the empty line in. In "A: 1\r\n\nbody" the line feed at 5 is followed by
    // another, so the result is 7, where the body starts.
    const std::string_view next = text.substr(++from);
    if (next.starts_with('\n')) return from + 1;
    if (next.starts_with("\r\n")) return from + 2;
  }
  return std::nullopt;
}

template <typename Head>
Result<Head> ReadHead(BufferedConn& in, Result<Head> (*parse)(std::string_view)) {
  // A peer that speaks something else, such as TLS, would wait for an answer for ever.
  if (!IsToken(AsText(TRY(in.Peek(1))))) return Fail("malformed HTTP head: not HTTP");
  for (size_t searched = 0;;) {
    const std::string_view text = AsText(in.PeekBuffered()).substr(0, kMaxHeadSize);
    // The search comes before the size check below, so a head of exactly kMaxHeadSize still
    // passes.
    if (const std::optional<size_t> size = FindHeadEnd(text, searched)) {
      const std::string_view whole = text.substr(0, *size);
      Result<Head> head = parse(whole);
      // Beast wants CRLF, so a head that fails is tried again with its line ends evened out. Pairs
      // are reduced to line feeds first; otherwise "\r\n" would grow into "\r\r\n".
      if (!head) head = parse(ReplaceAll(ReplaceAll(whole, "\r\n", "\n"), "\n", "\r\n"));
      // A malformed head is taken from the stream as well.
      in.Discard(*size);
      return head;
    }
    if (text.size() == kMaxHeadSize) return HeadTooLong();
    // The last two bytes are searched again, since they may be "\n\r" with the closing "\n" still
    // to come.
    searched = text.size() - std::min<size_t>(text.size(), 2);
    // Asking for one byte more than was seen makes the loop wait for news instead of spinning.
    TRY(in.Peek(text.size() + 1));
  }
}

}  // namespace

Result<Bytes> Serialize(const RequestHead& request) {
  TRY(request.Validate());
  return WithFields(fmt::format("{} {} {}\r\nHost: {}\r\n", request.method, request.target,
                                VersionText(request.version), request.host),
                    request.headers);
}

Result<Bytes> Serialize(const ResponseHead& response) {
  TRY(response.Validate());
  return WithFields(fmt::format("{} {}\r\n", VersionText(response.version), response.StatusLine()),
                    response.headers);
}

Result<std::string_view> PeekHeadText(BufferedConn& in, size_t limit) {
  // Unlike ReadHead, this knows only CRLF line ends: a head with bare line feeds is never found
  // complete.
  Result<std::string_view> text = in.PeekUntil("\r\n\r\n", limit);
  if (text || !text.error().Is(kErrBufferFull)) return text;
  return HeadTooLong();
}

Result<size_t> PeekHeadSize(BufferedConn& in) { return TRY(PeekHeadText(in)).size(); }

Result<RequestHead> ParseRequestHead(std::string_view text) {
  HeadParser<true> parser;
  TRY(parser.Parse(text));
  if (parser.headers.Values("Host").size() > 1) return Fail("too many Host headers");
  parser.request.host = parser.headers.Get("Host");
  // Serialize writes a Host line from `host`, so one left among the headers would go out twice.
  parser.headers.Remove("Host");
  parser.request.headers = std::move(parser.headers);
  return std::move(parser.request);
}

Result<ResponseHead> ParseResponseHead(std::string_view text) {
  // Some servers leave out the blank before an empty reason.
  constexpr size_t kBareStatusLine = std::string_view("HTTP/1.1 200").size();
  // In "HTTP/1.1 200\r\n" the first '\r' is at 12. With the blank put in it moves to 13, so this
  // calls itself only once.
  if (text.find('\r') == kBareStatusLine) {
    return ParseResponseHead(std::string(text).insert(kBareStatusLine, " "));
  }
  HeadParser<false> parser;
  TRY(parser.Parse(text));
  parser.response.headers = std::move(parser.headers);
  return std::move(parser.response);
}

Result<RequestHead> ReadRequestHead(BufferedConn& in) { return ReadHead(in, ParseRequestHead); }

Result<ResponseHead> ReadResponseHead(BufferedConn& in) { return ReadHead(in, ParseResponseHead); }

}  // namespace kestrune::http
