// Connection enrolment: how a mirror's client makes sure that its carrier reached a server that
// holds the same primary key, and not somebody who ends TLS on the way. The server registers each
// carrier under a key that the primary key and the two hello randoms give; the client then asks it,
// over HTTP/2 on a separate control connection to a name derived from the primary key, whether a
// carrier with the randoms that it saw is registered.
#pragma once

#include <functional>

#include "core/Corvane/transport/tlsmirror/conn.h"
#include "core/Corvane/transport/tlsmirror/crypto.h"

namespace kestrune::tlsmirror {

// The reserved name under which every control host lies. It never resolves.
inline constexpr std::string_view kEnrollmentDomain = "mirror-enrolment.invalid";

// The control host of a primary key: 26 characters of base32, a dot and kEnrollmentDomain.
std::string ServerIdentifierHost(const PrimaryKey& key);

// Registers a carrier with these randoms, and gives what takes it off the list again.
Result<std::function<void()>> AddEnrollment(const PrimaryKey& key, ByteView client_random,
                                            ByteView server_random);

// Serves one control connection until it ends; closes it when the key cannot be decoded.
Status ServeEnrollmentControlConnection(const Context& ctx, StreamPtr conn,
                                        std::string_view primary_key);

// Asks the server over a control connection that `dialer` opens.
Status VerifyConnectionEnrollment(const Context& ctx, const PrimaryKey& key,
                                  const ConnectionEnrolment& enrolment,
                                  const EnrollmentDialer& dialer, ByteView client_random,
                                  ByteView server_random);

// Whether a dial through this context would come back to this server: then it is refused.
bool IsLoopback(const Context& ctx, const PrimaryKey& key);
// Whether the dial is the enrolment's own, which needs none.
bool IsEnrollmentDial(const Context& ctx);

// The request and response bodies.
struct EnrollmentRequest {
  Bytes server_identifier;
  Bytes client_random;
  Bytes server_random;
  Bytes field4;
  Bytes field5;
};
Bytes MarshalEnrollmentRequest(const EnrollmentRequest& request);
Result<EnrollmentRequest> UnmarshalEnrollmentRequest(ByteView bytes);
Result<bool> UnmarshalEnrollmentResponse(ByteView bytes);

}  // namespace kestrune::tlsmirror
