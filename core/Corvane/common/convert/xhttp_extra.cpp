#include "core/Corvane/common/convert/xhttp_extra.h"

#include <span>

#include "base/text.h"

namespace kestrune::convert {
namespace {

enum Kind { kText, kInteger, kTextOrNumber, kBoolean, kTrue };

struct Field {
  std::string_view from;
  std::string_view to;
  Kind kind = kText;
};

// Of two rows with one target, the later wins.
constexpr Field kExtra[] = {
    {"noGRPCHeader", "no-grpc-header", kTrue},
    {"xPaddingBytes", "x-padding-bytes"},
    {"xPaddingObfsMode", "x-padding-obfs-mode", kBoolean},
    {"xPaddingKey", "x-padding-key"},
    {"xPaddingHeader", "x-padding-header"},
    {"xPaddingPlacement", "x-padding-placement"},
    {"xPaddingMethod", "x-padding-method"},
    {"uplinkHttpMethod", "uplink-http-method"},
    {"sessionPlacement", "session-placement"},
    {"sessionIDPlacement", "session-placement"},
    {"sessionKey", "session-key"},
    {"sessionIDKey", "session-key"},
    {"sessionIDTable", "session-table"},
    {"sessionIDLength", "session-length", kTextOrNumber},
    {"seqPlacement", "seq-placement"},
    {"seqKey", "seq-key"},
    {"uplinkDataPlacement", "uplink-data-placement"},
    {"uplinkDataKey", "uplink-data-key"},
    {"uplinkChunkSize", "uplink-chunk-size", kInteger},
    {"scMaxEachPostBytes", "sc-max-each-post-bytes", kInteger},
    {"scMinPostsIntervalMs", "sc-min-posts-interval-ms", kInteger},
};
constexpr Field kXmux[] = {
    {"maxConnections", "max-connections", kTextOrNumber},
    {"maxConcurrency", "max-concurrency", kTextOrNumber},
    {"cMaxReuseTimes", "c-max-reuse-times", kTextOrNumber},
    {"hMaxRequestTimes", "h-max-request-times", kTextOrNumber},
    {"hMaxReusableSecs", "h-max-reusable-secs", kTextOrNumber},
    {"hKeepAlivePeriod", "h-keep-alive-period", kInteger},
};
constexpr Field kAddress[] = {{"address", "server"}, {"port", "port", kInteger}};
constexpr Field kTls[] = {{"serverName", "servername"},
                          {"fingerprint", "client-fingerprint"},
                          {"allowInsecure", "skip-cert-verify", kTrue}};
constexpr Field kReality[] = {{"publicKey", "public-key"}, {"shortId", "short-id"}};
constexpr Field kRequest[] = {{"path", "path"}, {"host", "host"}};

// Null for a value that is not of the kind.
Value Converted(const Value& value, Kind kind) {
  if ((kind == kText || kind == kTextOrNumber) && !value.AsString().empty()) return value;
  if (kind == kTextOrNumber && value.IsNumber()) return std::to_string(value.AsInt());
  if (kind == kInteger && value.IsNumber()) return value.AsInt();
  if ((kind == kBoolean && value.IsBool()) || (kind == kTrue && value.AsBool())) return value;
  return {};
}

Value Rename(const Value& source, std::span<const Field> fields, Value target = {}) {
  for (const Field& field : fields) {
    Value value = Converted(source[field.from], field.kind);
    if (!value.IsNull()) target.Set(field.to, std::move(value));
  }
  return target;
}

void SetIfAny(Value& mapping, std::string_view key, Value members) {
  if (!members.AsMap().empty()) mapping.Set(key, std::move(members));
}

Value DownloadSettings(const Value& source) {
  Value settings = Rename(source, kAddress);
  const std::string security = ToLower(source["security"].AsString());
  if (security == "tls" || security == "reality") {
    settings.Set("tls", true);
    settings = Rename(source["tlsSettings"], kTls, std::move(settings));
    for (const Value& protocol : source["tlsSettings"]["alpn"].AsList()) {
      if (protocol.IsString()) settings.Slot("alpn").Append(protocol);
    }
  }
  if (security == "reality")
    SetIfAny(settings, "reality-opts", Rename(source["realitySettings"], kReality));

  const Value& request = source["xhttpSettings"];
  settings = Rename(request, kRequest, std::move(settings));
  SetIfAny(settings, "headers", request["headers"]);
  SetIfAny(settings, "reuse-settings", Rename(request["extra"]["xmux"], kXmux));
  return settings;
}

}  // namespace

void ParseXHTTPExtra(const Value& extra, Value& options) {
  options = Rename(extra, kExtra, std::move(options));
  SetIfAny(options, "reuse-settings", Rename(extra["xmux"], kXmux));
  SetIfAny(options, "download-settings", DownloadSettings(extra["downloadSettings"]));
}

}  // namespace kestrune::convert
