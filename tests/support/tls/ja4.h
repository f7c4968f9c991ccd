// JA4, the fingerprint by which onlookers tell one client's hello from another's.
#pragma once

#include <string>

#include "core/wire/tls/hello.h"

namespace kestrune::test {

std::string Ja4(const tls::ClientHello& hello);

}  // namespace kestrune::test
