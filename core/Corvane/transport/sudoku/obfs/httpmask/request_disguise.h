// The legacy disguise: a client writes one random browser-like HTTP/1.1 request header before its
// stream, and the server drops it before the handshake. Also the path-root rules that every request
// of the HTTP mask follows. Any task may call these.
#pragma once

#include "core/runtime/buffered_conn.h"

namespace kestrune::sudoku {

// The most that a header may take before the client has proven anything.
inline constexpr size_t kMaxDisguiseHeader = 32 << 10;

// A browser's usual headers, drawn from the disguise's tables.
struct BrowserHeaders {
  std::string_view user_agent;
  std::string_view accept;
  std::string_view language;
  std::string_view encoding;
};
BrowserHeaders PickBrowserHeaders();

// Exactly four bytes that start an HTTP/1.x request.
bool LooksLikeHTTPRequestStart(ByteView first);

// One header for `host` (the server's "host:port") under the root, in one write.
Status WriteRandomRequestHeader(Stream& conn, std::string_view host, std::string_view path_root);

// Reads one request header up to its empty line. Whatever was consumed is in `consumed`, also on
// failure, so that it can be replayed.
Status ConsumeHeader(BufferedConn& reader, Bytes& consumed);

// "/root", or empty for no root or an invalid one.
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);

}  // namespace kestrune::sudoku
