/*
 * Translates between HTTP message heads and the flat field lists that QPACK carries. Sending puts
 * the pseudo-header fields first and then the regular ones, with names in lower case and the
 * fields of a single connection left out. Receiving is strict: pseudo-header fields are taken from
 * the front of the list, Regular checks what is left, and a breach found here gives kErrMessage.
 * The host lives in head.host on one side and in :authority on the other.
 */
#include "core/wire/http3/message.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "core/wire/http3/errors.h"

namespace kestrune::http3 {

namespace {

// Fields that belong to one HTTP/1.1 connection and have no meaning here.
constexpr std::string_view kConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade"};

std::string Lower(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

void AddRegular(std::vector<Field>& fields, const http::Headers& headers) {
  for (const auto& field : headers) {
    std::string name = Lower(field.name);
    // The name is lowered first because this comparison is case-sensitive, and "Host" or "Upgrade"
    // must be caught too. host is dropped since RequestFields sends it as :authority.
    if (name == "host" || std::find(std::begin(kConnectionFields), std::end(kConnectionFields),
                                    name) != std::end(kConnectionFields)) {
      continue;
    }
    fields.push_back({std::move(name), field.value});
  }
}

// Checks the regular fields after the pseudo-header ones, and gives them.
Result<http::Headers> Regular(const std::vector<Field>& fields, size_t from, bool request) {
  http::Headers headers;
  for (size_t i = from; i < fields.size(); ++i) {
    const Field& field = fields[i];
    // ParseRequest stops at the first name that is empty or lacks a leading colon, so an empty
    // name or a late pseudo-header field is refused here.
    if (field.name.empty() || field.name[0] == ':') return Fail(kErrMessage);
    if (Lower(field.name) != field.name) return Fail(kErrMessage);
    if (std::find(std::begin(kConnectionFields), std::end(kConnectionFields), field.name) !=
        std::end(kConnectionFields)) {
      return Fail(kErrMessage);
    }
    // te may appear in requests alone, and then with the exact value "trailers".
    if (field.name == "te" && (!request || field.value != "trailers")) return Fail(kErrMessage);
    headers.Add(field.name, field.value);
  }
  if (!headers.Validate()) return Fail(kErrMessage);
  return headers;
}

}  // namespace

std::vector<Field> RequestFields(const Request& request) {
  const http::RequestHead& head = request.head;
  std::vector<Field> fields = {{":method", head.method}};
  // A classic CONNECT has just :method and :authority, the latter from target, which holds
  // host:port. With a protocol it is an extended CONNECT and is written like other requests.
  if (head.method != "CONNECT" || !request.protocol.empty()) {
    fields.push_back({":scheme", head.scheme});
    fields.push_back({":path", head.target});
    if (!request.protocol.empty()) fields.push_back({":protocol", request.protocol});
    fields.push_back({":authority", head.host});
  } else {
    fields.push_back({":authority", head.target});
  }
  AddRegular(fields, head.headers);
  return fields;
}

std::vector<Field> ResponseFields(const http::ResponseHead& head) {
  std::vector<Field> fields = {{":status", std::to_string(head.status)}};
  AddRegular(fields, head.headers);
  return fields;
}

Result<Request> ParseRequest(const std::vector<Field>& fields) {
  Request request;
  std::string method, scheme, path, authority, protocol;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false,
       has_protocol = false;
  size_t i = 0;
  for (; i < fields.size() && !fields[i].name.empty() && fields[i].name[0] == ':'; ++i) {
    const Field& field = fields[i];
    // The has flags tell a field that came empty from one that never came, and let a second copy
    // be refused even when the first was empty.
    auto take = [&](bool& has, std::string& into) -> Status {
      if (has) return Fail(kErrMessage);
      has = true;
      into = field.value;
      return {};
    };
    Status taken;
    if (field.name == ":method")
      taken = take(has_method, method);
    else if (field.name == ":scheme")
      taken = take(has_scheme, scheme);
    else if (field.name == ":path")
      taken = take(has_path, path);
    else if (field.name == ":authority")
      taken = take(has_authority, authority);
    else if (field.name == ":protocol")
      taken = take(has_protocol, protocol);
    else
      taken = Fail(kErrMessage);
    TRY(taken);
  }
  request.head.headers = TRY(Regular(fields, i, true));
  if (!has_method || method.empty()) return Fail(kErrMessage);
  const bool connect = method == "CONNECT";
  // For a classic CONNECT, :scheme and :path must be absent and the authority becomes the target,
  // which mirrors RequestFields.
  if (connect && !has_protocol) {
    if (has_scheme || has_path || !has_authority || authority.empty()) return Fail(kErrMessage);
    request.head.target = authority;
  } else {
    if (has_protocol && !connect) return Fail(kErrMessage);
    if (!has_scheme || !has_path || path.empty()) return Fail(kErrMessage);
    // These schemes need a host, and either :authority or a host field will do. The lookup has to
    // come before host is removed below.
    if ((scheme == "http" || scheme == "https") && !has_authority &&
        !request.head.headers.Has("host")) {
      return Fail(kErrMessage);
    }
    request.head.target = path;
  }
  if (authority.find('@') != std::string::npos) return Fail(kErrMessage);
  if (authority.empty()) authority = std::string(request.head.headers.Get("host"));
  request.head.headers.Remove("host");
  request.head.method = method;
  request.head.scheme = scheme;
  request.head.host = authority;
  request.protocol = protocol;
  TRY(request.head.Validate(), "http3");
  return request;
}

Result<std::optional<uint64_t>> ContentLength(const http::Headers& headers) {
  const std::vector<std::string_view> values = headers.Values("content-length");
  if (values.empty()) return std::optional<uint64_t>();
  uint64_t length = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t value = 0;
    const std::string_view text = values[i];
    // The whole text must be digits: from_chars stops at a comma or sign and reports values beyond
    // 64 bits, so "5, 5" and "+5" fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return Fail(kErrMessage);
    }
    // Repeats are accepted when they agree: two fields of 5 give 5, but 5 and 6 fail.
    if (i > 0 && value != length) return Fail(kErrMessage);
    length = value;
  }
  return std::optional<uint64_t>(length);
}

Result<http::ResponseHead> ParseResponse(const std::vector<Field>& fields) {
  if (fields.empty() || fields[0].name != ":status") return Fail(kErrMessage);
  http::ResponseHead head;
  const std::string& status = fields[0].value;
  int code = 0;
  const auto [end, error] = std::from_chars(status.data(), status.data() + status.size(), code);
  // The length test refuses "0200", which would parse as 200, and the lower bound refuses "099".
  if (error != std::errc() || end != status.data() + status.size() || status.size() != 3 ||
      code < 100) {
    return Fail(kErrMessage);
  }
  head.status = code;
  // Starts at 1, so a second :status or another pseudo-header field is refused by Regular.
  head.headers = TRY(Regular(fields, 1, false));
  return head;
}

}  // namespace kestrune::http3
