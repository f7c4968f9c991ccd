// XHTTP: one proxied stream carried by ordinary-looking HTTP requests. The settings both ends
// share, and where a request holds its session, sequence number, padding and uplink data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/record.h"
#include "base/result.h"
#include "base/value.h"
#include "core/wire/http/message.h"

namespace kestrune::xhttp {

// An inclusive range written "a-b", or one number.
struct Range {
  int64_t min = 0;
  int64_t max = 0;
  int64_t Rand() const;
};
// `text`, or `fallback` when it is blank.
Result<Range> ParseRange(std::string_view text, std::string_view fallback);

// How HTTP transports are shared between connections, each limit an "a-b" range where 0 means none.
struct ReuseConfig {
  std::string max_concurrency;      // hand-outs open at once on one transport
  std::string max_connections;      // transports made before any is shared
  std::string c_max_reuse_times;    // how often one transport is handed out again
  std::string h_max_request_times;  // hand-outs one transport serves in all
  std::string h_max_reusable_secs;  // age after which an idle transport retires

  struct ManagerLimits {
    Range concurrency, connections;
  };
  struct EntryLimits {
    Range reuse_times, request_times, reusable_secs;
  };
  Result<ManagerLimits> ResolveManagerConfig() const;
  Result<EntryLimits> ResolveEntryConfig() const;

  friend bool operator==(const ReuseConfig&, const ReuseConfig&) = default;
};

struct Config {
  std::string host;
  std::string path;
  std::string mode;  // "auto", "stream-one", "stream-up" or "packet-up"
  std::map<std::string, std::string> headers;
  bool no_grpc_header = false;
  std::string x_padding_bytes;
  // In place of the Referer's "x_padding": where the padding goes, under which names, and made how.
  bool x_padding_obfs_mode = false;
  std::string x_padding_key;
  std::string x_padding_header;
  std::string x_padding_placement;  // "header", "queryInHeader", "query" or "cookie"
  std::string x_padding_method;     // "repeat-x" or "tokenish"
  std::string uplink_http_method;
  std::string session_placement;
  std::string session_key;
  std::string session_table;
  std::string session_length;
  std::string seq_placement;
  std::string seq_key;
  std::string uplink_data_placement;
  std::string uplink_data_key;
  std::string uplink_chunk_size;
  bool no_sse_header = false;
  std::string sc_stream_up_server_secs;
  std::string sc_max_buffered_posts;
  std::string sc_max_each_post_bytes;
  std::string sc_min_posts_interval_ms;
  std::optional<ReuseConfig> reuse;
  // The downloads' own host, path, headers and reuse, when they go over connections of their own;
  // a copy of this record with those in place, and without a download of its own.
  std::shared_ptr<const Config> download;

  friend bool operator==(const Config&, const Config&) = default;

  std::string NormalizedMode() const { return mode.empty() ? "auto" : mode; }
  std::string EffectiveMode(bool reality) const;
  std::string NormalizedPath() const;
  std::string UplinkMethod() const;
  std::string SessionPlacement() const;
  std::string SeqPlacement() const;
  std::string UplinkDataPlacement() const;
  std::string SessionKey() const;
  std::string SeqKey() const;

  Result<Range> XPaddingBytes() const;
  Result<Range> ScStreamUpServerSecs() const;
  Result<Range> ScMaxBufferedPosts() const;
  Result<Range> ScMaxEachPostBytes() const;
  Result<Range> ScMinPostsIntervalMs() const;
  Result<Range> UplinkChunkSize() const;
  // Every setting that either end reads, so that a bad one fails the construction.
  Status Validate() const;
  Result<std::function<std::string()>> SessionIdGenerator() const;

  // The headers of every request: the configured ones dressed as a browser's.
  http::Headers RequestHeaders() const;
  // Session id and sequence number, each skipped when empty. `target` is "/path?query".
  void ApplyMeta(std::string& target, http::Headers& headers, std::string_view session,
                 std::string_view seq) const;
  // What a received request under `base` carries.
  std::pair<std::string, std::string> ExtractMeta(const http::RequestHead& request,
                                                  std::string_view base) const;
  // A download, a streamed upload or the one request of stream-one, to be sent to `host`.
  Result<http::RequestHead> StreamRequest(std::string method, std::string_view session,
                                          bool has_body) const;
  // One post of packet-up, and its body.
  Result<std::pair<http::RequestHead, Bytes>> PacketRequest(std::string_view session,
                                                            std::string_view seq,
                                                            ByteView data) const;
  void AddResponseHeaders(const http::RequestHead& request, http::Headers& headers) const;

  // The padding a client put in a request, or "".
  std::string ExtractPadding(const http::RequestHead& request) const;
  // The method that padding is made and judged by.
  std::string_view PaddingMethod() const {
    return x_padding_obfs_mode ? std::string_view(x_padding_method) : std::string_view();
  }
  // Pads a response, as the settings place it.
  void PadResponse(const http::RequestHead& request, http::Headers& headers, int64_t length) const;
};

// The padding: `length` copies of "X", or with "tokenish" a Base62 text of about that size once
// Huffman-coded in a header.
std::string GeneratePadding(std::string_view method, int64_t length);
size_t HuffmanLength(std::string_view text);
bool IsPaddingValid(std::string_view padding, Range range, std::string_view method);

// The browser's headers, chosen by the configured User-Agent keyword.
void ApplyBrowserHeaders(http::Headers& headers);

// Settings that this engine does not have, among the keys that no field took: each is refused.
Status RefuseMissingSettings(const ValueMap& rest);

// The value of the first cookie of that name, or "".
std::string CookieValue(const http::Headers& headers, std::string_view name);

// The keys that a proxy's settings and a server's read alike: how requests are padded, and where a
// request carries its session, its number and its upload.
template <typename R>
void DescribeRequestLayout(FieldTable<R>& field) {
  field("x-padding-bytes", &Config::x_padding_bytes);
  field("x-padding-obfs-mode", &Config::x_padding_obfs_mode);
  field("x-padding-key", &Config::x_padding_key);
  field("x-padding-header", &Config::x_padding_header);
  field("x-padding-placement", &Config::x_padding_placement);
  field("x-padding-method", &Config::x_padding_method);
  field("uplink-http-method", &Config::uplink_http_method);
  field("session-placement", &Config::session_placement);
  field("session-key", &Config::session_key);
  field("seq-placement", &Config::seq_placement);
  field("seq-key", &Config::seq_key);
  field("uplink-data-placement", &Config::uplink_data_placement);
  field("uplink-data-key", &Config::uplink_data_key);
  field("uplink-chunk-size", &Config::uplink_chunk_size);
}

}  // namespace kestrune::xhttp
