// The heads of HTTP/1 messages as text: from the first line through the empty one.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/http/message.h"

namespace kestrune::http {

// For heads that only open or disguise a stream.
inline constexpr size_t kMaxShortHeadSize = 32768;

// These validate the head, and write its fields as they are, after a request's Host.
Result<Bytes> Serialize(const RequestHead& request);
Result<Bytes> Serialize(const ResponseHead& response);

// Waits until the head at the front of the stream is complete, and leaves it there. The text is
// valid until the reader's next call. One beyond `limit` is kErrMessageTooLong.
Result<std::string_view> PeekHeadText(BufferedConn& in, size_t limit = kMaxShortHeadSize);
// For a head that is skipped unread.
Result<size_t> PeekHeadSize(BufferedConn& in);

// A Content-Length that is no number or contradicts another field is refused, and so is a second
// Host.
Result<RequestHead> ParseRequestHead(std::string_view text);
Result<ResponseHead> ParseResponseHead(std::string_view text);

// The next head, of up to kMaxHeadSize, taken from the stream. A wait that timed out loses nothing.
Result<RequestHead> ReadRequestHead(BufferedConn& in);
Result<ResponseHead> ReadResponseHead(BufferedConn& in);

}  // namespace kestrune::http
