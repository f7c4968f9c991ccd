/*
 * Judges whether a web page's origin may use the reply, and writes the CORS headers that tell the
 * browser so. ApplyCors checks the method and the header names itself and leaves the origin to
 * Grant, which tries each allowed pattern through OriginFits. A refusal shows only in the missing
 * grant headers, not in the return value.
 */
#include "core/Corvane/hub/route/cors.h"

#include "base/text.h"

namespace kestrune::route {
namespace {

bool IsAmong(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](std::string_view choice) { return EqualsIgnoreCase(text, choice); });
}

bool OriginFits(std::string_view origin, std::string_view pattern) {
  const CutText parts = Cut(pattern, "*");
  if (!parts.found) return origin == pattern;
  // The length check keeps the two ends from overlapping: for "ab*ba", the text "aba" gives 3 + 1
  // < 5 and fails, though it begins and ends as asked.
  return origin.size() + 1 >= pattern.size() && origin.starts_with(parts.before) &&
         origin.ends_with(parts.after);
}

// What to answer as the allowed origin; empty for one that is not.
std::string_view Grant(const config::Texts& allowed, std::string_view origin) {
  if (origin.empty()) return {};
  // An empty list admits any origin, just as a "*" entry does.
  if (allowed.empty() || std::count(allowed.begin(), allowed.end(), "*") > 0) return "*";
  const bool fits = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& pattern) {
    return OriginFits(ToLower(origin), ToLower(pattern));
  });
  return fits ? origin : "";
}

}  // namespace

bool ApplyCors(const config::Cors& cors, const http::RequestHead& request, http::Headers& reply) {
  const http::Headers& asked = request.headers;
  const bool preflight = request.method == "OPTIONS" && asked.Has("Access-Control-Request-Method");
  // A preflight is judged by the method it announces, not by its own OPTIONS.
  const std::string_view method =
      preflight ? asked.Get("Access-Control-Request-Method") : request.method;
  // Added before the decision, so that caches keep origins apart even for a refusal.
  reply.Add("Vary", preflight
                        ? "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"
                        : "Origin");

  const std::string_view origin = Grant(cors.allow_origins, asked.Get("Origin"));
  const auto headers = asked.Tokens("Access-Control-Request-Headers");
  const bool granted = !origin.empty() &&
                       IsAmong(method, {"GET", "POST", "PUT", "PATCH", "DELETE"}) &&
                       std::all_of(headers.begin(), headers.end(), [](std::string_view name) {
                         return IsAmong(name, {"Content-Type", "Authorization", "Origin"});
                       });
  if (granted) reply.Set("Access-Control-Allow-Origin", std::string(origin));
  // A refused preflight still returns true, and a plain request returns false whether granted or
  // not.
  if (!granted || !preflight) return preflight;

  reply.Set("Access-Control-Allow-Methods", ToUpper(method));
  if (!headers.empty()) reply.Set("Access-Control-Allow-Headers", Join(headers, ", "));
  reply.Set("Access-Control-Max-Age", "300");
  if (cors.allow_private_network && asked.Has("Access-Control-Request-Private-Network")) {
    reply.Set("Access-Control-Allow-Private-Network", "true");
  }
  return true;
}

}  // namespace kestrune::route
