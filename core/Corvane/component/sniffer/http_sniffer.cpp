/*
 * Tests the start of the text for a known method, then walks the lines after the request line
 * until a blank or unfinished one, and hands the first Host value to HostOf.
 */
#include "core/Corvane/component/sniffer/http_sniffer.h"

#include "base/text.h"

namespace kestrune::sniffer {
namespace {

Status BeginWithHTTPMethod(std::string_view request) {
  for (const std::string_view method :
       {"get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"}) {
    // Fewer bytes than the method being tried leaves the matter open: "pos" is not "get" and is
    // too short for "post", so it ends here.
    if (request.size() < method.size()) return Fail(kErrNoClue);
    if (StartsWithIgnoreCase(request, method)) return {};
  }
  return Fail("not an HTTP method");
}

Result<std::string> HostOf(std::string value) {
  if (auto split = SplitHostPort(value)) {
    value = std::move(split->host);
  } else if (!Contains(split.error().text(), "missing port")) {
    return Fail(split.error());
  }
  // The brackets go first, so that "[::1]" is recognised as an address.
  if (IpAddr::ParseOrNone(Trim(value, "[]")).IsValid()) return Fail("host is ip");
  return value;
}

}  // namespace

Result<std::string> SniffHTTP(std::string_view request) {
  TRY(BeginWithHTTPMethod(request));
  for (CutText line = Cut(Cut(request, "\n").after, "\n");
       line.found && !TrimSuffix(line.before, "\r").empty(); line = Cut(line.after, "\n")) {
    const CutText field = Cut(line.before, ":");
    if (field.found && EqualsIgnoreCase(field.before, "host")) {
      return HostOf(ToLower(Trim(field.after)));
    }
  }
  return Fail(kErrNoClue);
}

}  // namespace kestrune::sniffer
