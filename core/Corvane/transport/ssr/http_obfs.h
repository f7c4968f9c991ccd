// Disguises the first bytes of a connection as an HTTP request, whose path carries them.
#pragma once

#include "core/Corvane/transport/ssr/obfs.h"

namespace kestrune::ssr {

// A POST request with a form's content type where `post`, else a GET.
ObfsPtr NewHttpObfs(const ObfsBase& base, bool post);

// One of the browsers' user agents that the requests name.
std::string_view RandomUserAgent();

}  // namespace kestrune::ssr
