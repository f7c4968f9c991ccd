// The measurement behind a delay test: a HEAD request over a connection of its own.
#pragma once

#include "core/Corvane/constant/adapter.h"

namespace kestrune::adapter {

struct TestResponse {
  Duration delay;
  int status;
};

// Redirects are not followed. With `unified`, a second request on the same connection is timed
// instead, if the server answers one.
Result<TestResponse> RequestThrough(const Context& ctx, ProxyAdapter& adapter,
                                    const std::string& url, bool unified);

}  // namespace kestrune::adapter
