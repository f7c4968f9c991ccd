#include "core/Corvane/transport/xhttp/config.h"

#include <charconv>
#include <cmath>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "core/wire/http/huffman.h"
#include "platform/random.h"

namespace kestrune::xhttp {
namespace {

// Subscriptions may hold any numbers: no padding, id or post beyond these is drawn.
constexpr int64_t kMaxPadding = 1 << 16;
constexpr int64_t kMaxSessionLength = 1024;

Result<int64_t> ParseNumber(std::string_view text) {
  text = Trim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return Fail("invalid number: {:?}", text);
  return value;
}

Result<Range> Wrapped(std::string_view text, std::string_view fallback, std::string_view name) {
  Result<Range> range = ParseRange(text, fallback);
  if (!range) return Fail("invalid {}: {}", name, range.error().text());
  return range;
}

Result<Range> Positive(std::string_view text, std::string_view fallback, std::string_view name) {
  Range range = TRY(Wrapped(text, fallback, name));
  if (range.max == 0) return Fail("invalid {}: must be greater than zero", name);
  range.min = std::max<int64_t>(range.min, 1);  // "0-10" must never draw an empty post
  return range;
}

std::string Or(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string KeyFor(const std::string& key, const std::string& placement, std::string_view query,
                   std::string_view header) {
  if (!key.empty()) return key;
  if (placement == "query" || placement == "cookie") return std::string(query);
  if (placement == "header") return std::string(header);
  return "";
}

void AddCookie(http::Headers& headers, std::string_view name, std::string_view value) {
  const std::string cookie = fmt::format("{}={}", name, value);
  const std::string old(headers.Get("Cookie"));
  headers.Set("Cookie", old.empty() ? cookie : old + "; " + cookie);
}

// Splits "/path?query".
std::pair<std::string, std::string> SplitTarget(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

void Place(std::string& target, http::Headers& headers, const std::string& placement,
           const std::string& key, std::string_view value) {
  if (value.empty()) return;
  auto [path, query] = SplitTarget(target);
  if (placement == "path") {
    if (!path.ends_with('/')) path += '/';
    path += value;
  } else if (placement == "query") {
    Query pairs = Query::Parse(query);
    pairs.Remove(key);
    query = fmt::format("{}{}{}={}", pairs.Encode(), pairs.pairs().empty() ? "" : "&",
                        PercentEncode(key, ""), PercentEncode(value, ""));
    // Re-encoded so that the keys are sorted, as a form would be.
    query = Query::Parse(query).Encode();
  } else if (placement == "cookie") {
    AddCookie(headers, key, value);
  } else if (placement == "header") {
    headers.Set(http::CanonicalName(key), std::string(value));
  }
  target = query.empty() ? path : path + "?" + query;
}

std::string Lookup(const http::RequestHead& request, const std::string& placement,
                   const std::string& key) {
  if (placement == "query") return Query::Parse(SplitTarget(request.target).second).Get(key);
  if (placement == "cookie") return CookieValue(request.headers, key);
  if (placement == "header") return std::string(request.headers.Get(key));
  return "";
}

constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string TokenishPadding(int64_t wanted) {
  std::string text;
  const auto start = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wanted / 0.8)));
  while (static_cast<int64_t>(text.size()) < start) {
    for (const uint8_t byte : platform::RandomArray<256>()) {
      if (byte < 248 && static_cast<int64_t>(text.size()) < start) text += kBase62[byte % 62];
    }
  }
  char filler = 'X';
  for (int round = 0; round < 150; ++round) {
    const int64_t gap = static_cast<int64_t>(HuffmanLength(text)) - wanted;
    if (std::abs(gap) < 3) break;
    if (gap < 0) {
      text += filler;
      filler = filler == 'X' ? 'Z' : 'X';
    } else {
      if (text.size() < 2) break;
      text.pop_back();
    }
  }
  return text;
}

}  // namespace

int64_t Range::Rand() const {
  if (min >= max) return min;
  return min + static_cast<int64_t>(platform::RandomBelow(static_cast<uint64_t>(max - min) + 1));
}

Result<Range> ParseRange(std::string_view text, std::string_view fallback) {
  if (Trim(text).empty()) text = fallback;
  const std::string whole(Trim(text));
  const std::vector<std::string_view> parts = Split(whole, "-");
  if (parts.size() == 1) {
    const int64_t value = TRY(ParseNumber(parts[0]));
    if (value < 0) return Fail("invalid range: {}", whole);
    return Range{value, value};
  }
  if (parts.size() != 2) return Fail("invalid range: {}", whole);
  const int64_t low = TRY(ParseNumber(parts[0]));
  const int64_t high = TRY(ParseNumber(parts[1]));
  if (low < 0 || high < low) return Fail("invalid range: {}", whole);
  // A span that can't be counted can't be drawn from.
  if (high == std::numeric_limits<int64_t>::max() && low == 0)
    return Fail("invalid range: {}", whole);
  return Range{low, high};
}

Result<ReuseConfig::ManagerLimits> ReuseConfig::ResolveManagerConfig() const {
  return ManagerLimits{TRY(Wrapped(max_concurrency, "0", "max-concurrency")),
                       TRY(Wrapped(max_connections, "0", "max-connections"))};
}

Result<ReuseConfig::EntryLimits> ReuseConfig::ResolveEntryConfig() const {
  return EntryLimits{TRY(Wrapped(c_max_reuse_times, "0", "c-max-reuse-times")),
                     TRY(Wrapped(h_max_request_times, "0", "h-max-request-times")),
                     TRY(Wrapped(h_max_reusable_secs, "0", "h-max-reusable-secs"))};
}

std::string Config::EffectiveMode(bool reality) const {
  const std::string normal = NormalizedMode();
  if (normal != "auto") return normal;
  if (!reality) return "packet-up";
  return download ? "stream-up" : "stream-one";
}

std::string Config::NormalizedPath() const {
  std::string base = path.empty() ? "/" : path;
  if (!base.starts_with('/')) base.insert(base.begin(), '/');
  if ((SessionPlacement() == "path" || SeqPlacement() == "path") && !base.ends_with('/'))
    base += '/';
  return base;
}

std::string Config::UplinkMethod() const { return Or(uplink_http_method, "POST"); }
std::string Config::SessionPlacement() const { return Or(session_placement, "path"); }
std::string Config::SeqPlacement() const { return Or(seq_placement, "path"); }
std::string Config::UplinkDataPlacement() const { return Or(uplink_data_placement, "body"); }
std::string Config::SessionKey() const {
  return KeyFor(session_key, SessionPlacement(), "x_session", "X-Session");
}
std::string Config::SeqKey() const { return KeyFor(seq_key, SeqPlacement(), "x_seq", "X-Seq"); }

Result<Range> Config::XPaddingBytes() const {
  Range range = TRY(Wrapped(x_padding_bytes, "100-1000", "x-padding-bytes"));
  if (range.max > kMaxPadding) return Fail("invalid x-padding-bytes: at most {}", kMaxPadding);
  return range;
}
Result<Range> Config::ScStreamUpServerSecs() const {
  return Wrapped(sc_stream_up_server_secs, "20-80", "sc-stream-up-server-secs");
}
Result<Range> Config::ScMaxBufferedPosts() const {
  return Positive(sc_max_buffered_posts, "30", "sc-max-buffered-posts");
}
Result<Range> Config::ScMaxEachPostBytes() const {
  return Positive(sc_max_each_post_bytes, "1000000", "sc-max-each-post-bytes");
}
Result<Range> Config::ScMinPostsIntervalMs() const {
  return Positive(sc_min_posts_interval_ms, "30", "sc-min-posts-interval-ms");
}
Result<Range> Config::UplinkChunkSize() const {
  Range range = TRY(Wrapped(uplink_chunk_size, "0", "uplink-chunk-size"));
  if (range.max == 0) {
    const std::string placement = UplinkDataPlacement();
    if (placement == "cookie") return Range{2048, 3072};
    if (placement == "header") return Range{3072, 4096};
    return ScMaxEachPostBytes();
  }
  return Range{std::max<int64_t>(range.min, 64), std::max<int64_t>(range.max, 64)};
}

Status Config::Validate() const {
  const std::string effective = NormalizedMode();
  if (effective != "auto" && effective != "stream-one" && effective != "stream-up" &&
      effective != "packet-up")
    return Fail("xhttp mode {} is not implemented yet", effective);
  const std::string placement = UplinkDataPlacement();
  if (placement != "body" && placement != "auto" && placement != "cookie" && placement != "header")
    return Fail("invalid uplink-data-placement: {}", placement);
  TRY(XPaddingBytes());
  TRY(ScStreamUpServerSecs());
  TRY(ScMaxBufferedPosts());
  TRY(ScMaxEachPostBytes());
  TRY(ScMinPostsIntervalMs());
  TRY(UplinkChunkSize());
  TRY(SessionIdGenerator());
  return {};
}

Result<std::function<std::string()>> Config::SessionIdGenerator() const {
  if (session_table.empty())
    return std::function<std::string()>([] { return HexEncode(platform::RandomBytes(16)); });
  if (session_table == "uuid") {
    return std::function<std::string()>([] {
      Bytes id = platform::RandomBytes(16);
      id[6] = (id[6] & 0x0f) | 0x40;
      id[8] = (id[8] & 0x3f) | 0x80;
      const std::string hex = HexEncode(id);
      return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                         hex.substr(16, 4), hex.substr(20));
    });
  }
  static const std::map<std::string, std::string, std::less<>> kTables = {
      {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
      {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"Base62", std::string(kBase62)},
      {"HEX", "0123456789ABCDEF"},
      {"hex", "0123456789abcdef"},
      {"number", "0123456789"},
  };
  const auto named = kTables.find(session_table);
  const std::string alphabet = named != kTables.end() ? named->second : session_table;
  Range length = TRY(Wrapped(session_length, "16-32", "session-length"));
  if (length.max > kMaxSessionLength)
    return Fail("invalid session-length: at most {}", kMaxSessionLength);
  // Sums n^L until it is known to reach 2^31.
  constexpr double kEnough = 2147483648.0;
  double room = 0;
  for (int64_t size = length.min; size <= length.max && room < kEnough; ++size)
    room += std::pow(static_cast<double>(alphabet.size()), static_cast<double>(size));
  if (room < kEnough) return Fail("session-table or session-length is too small");
  if (length.min <= 0) return Fail("session-length must be greater than 0");
  for (const char c : alphabet) {
    if (static_cast<uint8_t>(c) >= 128)
      return Fail("session-table must contain only ASCII characters");
  }
  return std::function<std::string()>([alphabet, length] {
    std::string id(
        static_cast<size_t>(length.min + platform::RandomBelow(length.max - length.min + 1)), ' ');
    for (char& c : id) {
      uint8_t draw[8];
      platform::FillRandom(draw);
      c = alphabet[LoadBigEndian<uint64_t>(ByteView(draw)) % alphabet.size()];
    }
    return id;
  });
}

http::Headers Config::RequestHeaders() const {
  http::Headers result;
  for (const auto& [name, value] : headers) result.Set(http::CanonicalName(name), value);
  ApplyBrowserHeaders(result);
  return result;
}

void Config::ApplyMeta(std::string& target, http::Headers& request_headers,
                       std::string_view session, std::string_view seq) const {
  Place(target, request_headers, SessionPlacement(), SessionKey(), session);
  Place(target, request_headers, SeqPlacement(), SeqKey(), seq);
}

std::pair<std::string, std::string> Config::ExtractMeta(const http::RequestHead& request,
                                                        std::string_view base) const {
  std::vector<std::string> segments;
  const std::string session_at = SessionPlacement();
  const std::string seq_at = SeqPlacement();
  if (session_at == "path" || seq_at == "path") {
    const std::string path = SplitTarget(request.target).first;
    std::string_view rest = std::string_view(path).substr(std::min(base.size(), path.size()));
    for (std::string_view part : Split(rest, "/")) {
      if (!part.empty()) segments.emplace_back(part);
    }
  }
  size_t next = 0;
  std::string session;
  if (session_at == "path") {
    if (!segments.empty()) session = segments[0];
    next = 1;
  } else {
    session = Lookup(request, session_at, SessionKey());
  }
  std::string seq;
  if (seq_at == "path") {
    if (next < segments.size()) seq = segments[next];
  } else {
    seq = Lookup(request, seq_at, SeqKey());
  }
  return {session, seq};
}

namespace {

// What padding looks like where it is put: the Referer's query by default.
struct PaddingPlace {
  std::string placement, key, header;
};

PaddingPlace PlaceOf(const Config& config) {
  if (!config.x_padding_obfs_mode) return {"queryInHeader", "x_padding", "Referer"};
  return {config.x_padding_placement, config.x_padding_key, config.x_padding_header};
}

// `url` with its whole query replaced by key=value, or "" when it is no URL.
std::string WithOnlyQuery(std::string_view url, std::string_view key, std::string_view value) {
  Result<Url> parsed = Url::Parse(url);
  if (!parsed || parsed->host.empty()) return "";
  const std::string text = parsed->ToString();
  const std::string base = text.substr(0, text.find_first_of("?#"));
  return fmt::format("{}?{}={}", base, PercentEncode(key, ""), PercentEncode(value, ""));
}

void SetHeaderPadding(const PaddingPlace& place, std::string_view url, http::Headers& headers,
                      const std::string& padding) {
  if (place.placement == "header") {
    headers.Set(http::CanonicalName(place.header), padding);
  } else if (place.placement == "queryInHeader") {
    const std::string with = WithOnlyQuery(url, place.key, padding);
    if (!with.empty()) headers.Set(http::CanonicalName(place.header), with);
  }
}

void PadRequest(const Config& config, http::RequestHead& request) {
  const Result<Range> range = config.XPaddingBytes();
  if (!range) return;
  const std::string padding = GeneratePadding(config.PaddingMethod(), range->Rand());
  if (padding.empty()) return;
  const PaddingPlace place = PlaceOf(config);
  const std::string url = fmt::format("https://{}{}", request.host, request.target);
  if (place.placement == "query" && !place.key.empty()) {
    auto [path, query] = SplitTarget(request.target);
    Query pairs = Query::Parse(query);
    pairs.Remove(place.key);
    query = fmt::format("{}{}{}={}", pairs.Encode(), pairs.pairs().empty() ? "" : "&",
                        PercentEncode(place.key, ""), PercentEncode(padding, ""));
    request.target = path + "?" + Query::Parse(query).Encode();
  } else if (place.placement == "cookie") {
    if (!place.key.empty()) AddCookie(request.headers, place.key, padding);
  } else {
    SetHeaderPadding(place, url, request.headers, padding);
  }
}

}  // namespace

Result<http::RequestHead> Config::StreamRequest(std::string method, std::string_view session,
                                                bool has_body) const {
  TRY(XPaddingBytes());
  http::RequestHead request{.method = std::move(method), .target = NormalizedPath(), .host = host};
  request.headers = RequestHeaders();
  PadRequest(*this, request);
  ApplyMeta(request.target, request.headers, session, "");
  if (has_body && !no_grpc_header) request.headers.Set("Content-Type", "application/grpc");
  return request;
}

Result<std::pair<http::RequestHead, Bytes>> Config::PacketRequest(std::string_view session,
                                                                  std::string_view seq,
                                                                  ByteView data) const {
  TRY(XPaddingBytes());
  http::RequestHead request{.method = UplinkMethod(), .target = NormalizedPath(), .host = host};
  request.headers = RequestHeaders();
  Bytes body;
  const std::string placement = UplinkDataPlacement();
  if (placement == "body" || placement == "auto") {
    body.assign(data.begin(), data.end());
  } else if (placement == "cookie" || placement == "header") {
    const Range chunk = TRY(UplinkChunkSize());
    const std::string encoded = Base64Encode(data, Base64::kRawUrl);
    std::string_view rest = encoded;
    for (int index = 0; !rest.empty(); ++index) {
      const size_t size = std::min<size_t>(rest.size(), std::max<int64_t>(1, chunk.Rand()));
      if (placement == "cookie") {
        AddCookie(request.headers, fmt::format("{}_{}", uplink_data_key, index),
                  rest.substr(0, size));
      } else {
        request.headers.Set(http::CanonicalName(fmt::format("{}-{}", uplink_data_key, index)),
                            std::string(rest.substr(0, size)));
      }
      rest.remove_prefix(size);
    }
  } else {
    return Fail("invalid uplink-data-placement: {}", placement);
  }
  PadRequest(*this, request);
  ApplyMeta(request.target, request.headers, session, seq);
  return std::pair{std::move(request), std::move(body)};
}

void Config::AddResponseHeaders(const http::RequestHead& request, http::Headers& out) const {
  const std::string_view origin = request.headers.Get("Origin");
  out.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  if (SessionPlacement() == "cookie" || SeqPlacement() == "cookie" ||
      x_padding_placement == "cookie" || UplinkDataPlacement() == "cookie")
    out.Set("Access-Control-Allow-Credentials", "true");
  if (request.method == "OPTIONS") {
    const std::string_view method = request.headers.Get("Access-Control-Request-Method");
    const std::string_view names = request.headers.Get("Access-Control-Request-Headers");
    out.Set("Access-Control-Allow-Methods", method.empty() ? "*" : std::string(method));
    out.Set("Access-Control-Allow-Headers", names.empty() ? "*" : std::string(names));
  }
}

size_t HuffmanLength(std::string_view text) {
  const std::optional<Bytes> coded = http::HuffmanEncode(text);
  return coded ? coded->size() : text.size();
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return "";
  if (method == "tokenish") {
    std::string text = TokenishPadding(length);
    if (!text.empty()) return text;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

std::string Config::ExtractPadding(const http::RequestHead& request) const {
  const std::string_view referer = request.headers.Get("Referer");
  const std::string own_query = SplitTarget(request.target).second;
  if (!x_padding_obfs_mode) {
    if (referer.empty()) return Query::Parse(own_query).Get("x_padding");
    if (const Result<Url> url = Url::Parse(referer)) return url->ParseQuery().Get("x_padding");
  }
  if (!x_padding_key.empty()) {
    if (std::string cookie = CookieValue(request.headers, x_padding_key); !cookie.empty())
      return cookie;
  }
  if (const std::string_view value = request.headers.Get(x_padding_header); !value.empty()) {
    if (x_padding_placement == "header") return std::string(value);
    if (const Result<Url> url = Url::Parse(value)) return url->ParseQuery().Get(x_padding_key);
  }
  return Query::Parse(own_query).Get(x_padding_key);
}

void Config::PadResponse(const http::RequestHead& request, http::Headers& headers,
                         int64_t length) const {
  const std::string padding = GeneratePadding(PaddingMethod(), length);
  if (padding.empty()) return;
  if (!x_padding_obfs_mode) return headers.Set("X-Padding", padding);
  const PaddingPlace place = PlaceOf(*this);
  if (place.placement == "cookie") {
    if (!place.key.empty())
      headers.Add("Set-Cookie", fmt::format("{}={}; Path=/", place.key, padding));
    return;
  }
  SetHeaderPadding(place, fmt::format("https://{}{}", request.host, request.target), headers,
                   padding);
}

bool IsPaddingValid(std::string_view padding, Range range, std::string_view method) {
  if (padding.empty()) return false;
  if (method == "tokenish") {
    const auto coded = static_cast<int64_t>(HuffmanLength(padding));
    return std::max<int64_t>(range.min - 2, 0) <= coded && coded <= range.max + 2;
  }
  const auto size = static_cast<int64_t>(padding.size());
  return range.min <= size && size <= range.max;
}

Status RefuseMissingSettings(const ValueMap& rest) {
  for (const std::string_view key : {"reuse-settings", "download-settings"}) {
    const Value& value = rest[key];
    if (!value.IsNull() && value != Value(false)) return Fail("xhttp {} is not supported", key);
  }
  return {};
}

std::string CookieValue(const http::Headers& headers, std::string_view name) {
  for (const std::string_view line : headers.Values("Cookie")) {
    for (std::string_view pair : Split(line, ";")) {
      pair = Trim(pair);
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name)
        return std::string(pair.substr(equals + 1));
    }
  }
  return "";
}

}  // namespace kestrune::xhttp
