// The engine's own HTTP requests: downloads of providers, geo data and updates. Once the dispatcher
// runs, they are routed by the rules like anybody's. Any task may call.
#pragma once

#include "core/wire/http/client.h"

namespace kestrune::http {

struct RequestOptions {
  std::string method = "GET";
  Headers headers;
  Bytes body;
  // The proxy to go through, whatever the rules say.
  std::string special_proxy;
  // Trusts the system's roots only, not the certificates that the configuration added.
  bool zero_trust = false;
};

// The response, whatever its status, after following redirects, though never from https to
// anything else. The URL's user is sent as basic authentication; credentials never follow a
// redirect to another origin. The context also bounds reading the body. Errors name the server
// but not the path, which may hold a token.
Result<Response> HttpRequest(const Context& ctx, std::string_view url, RequestOptions options = {});

// The User-Agent of requests that name none.
std::string UA();
void SetUA(std::string user_agent);

// How requests enter the dispatcher, which routes them by the rules: `address` is "host:port", and
// `proxy`, unless empty, takes the place of the rules. Whoever starts the dispatcher sets it. Until
// then requests are dialled directly, and one that names a proxy fails.
using InnerDial = Result<StreamPtr> (*)(std::string_view address, std::string_view proxy);
void SetInnerDial(InnerDial dial);

}  // namespace kestrune::http
