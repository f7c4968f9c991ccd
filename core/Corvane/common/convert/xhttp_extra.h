// The "extra" object of an XHTTP link, under the names of `xhttp-opts`.
#pragma once

#include "base/value.h"

namespace kestrune::convert {

// Adds to `options`. Whatever is missing or of the wrong kind is passed over.
void ParseXHTTPExtra(const Value& extra, Value& options);

}  // namespace kestrune::convert
