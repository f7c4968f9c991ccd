// The least of HTTP/3 that fetches one file from a server, or serves one to a client: enough to
// move bytes through the transport against outside programs, which all speak HTTP/3.
#pragma once

#include <string>

#include "core/wire/quic/connection.h"

namespace kestrune::test {

// GETs the path and gives the body.
Result<Bytes> FetchOverH3(quic::Connection& connection, const std::string& authority,
                          const std::string& path);

// Answers each request on the connection with the body, until the connection ends.
void ServeOverH3(quic::Connection& connection, const Bytes& body);

}  // namespace kestrune::test
