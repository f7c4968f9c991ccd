// How QUIC operations fail, so that callers can tell the cases apart with Error::Is.
#pragma once

#include "base/error.h"

namespace kestrune::quic {

// Opening a stream that the peer's limit does not allow yet.
inline constexpr ErrorCode kErrStreamLimit{"quic: too many open streams"};
// A datagram larger than fits now; the text names the largest payload that does.
inline constexpr ErrorCode kErrDatagramTooLarge{"quic: datagram too large"};
// The peer did not offer datagrams, or we did not.
inline constexpr ErrorCode kErrDatagramsDisabled{"quic: datagrams not negotiated"};
// A read on a stream that the peer reset fails as one on a socket that its peer reset does, in
// words of its own; a write on one that it asked to stop fails with kErrStreamStopped.
inline constexpr ErrorCode kErrStreamReset = kErrConnectionReset;
inline constexpr ErrorCode kErrStreamStopped{"quic: stream stopped by peer"};
// A read or write that we cancelled ourselves.
inline constexpr ErrorCode kErrStreamCanceled{"quic: stream canceled"};

// Why a connection ended; every call on it then fails with one of these, but for an idle time-out,
// whose calls fail with kErrConnectionTimedOut, as those on a socket whose peer vanished do, and a
// stateless reset, the peer's close for a transport error or the failure of the socket beneath,
// whose calls fail with kErrConnectionReset, as those on a socket that its peer reset do.
inline constexpr ErrorCode kErrApplicationClose{"quic: application closed the connection"};
inline constexpr ErrorCode kErrTransport{"quic: transport error"};
inline constexpr ErrorCode kErrTlsAlert{"quic: tls alert"};
inline constexpr ErrorCode kErrIdleTimeout{"quic: idle timeout"};
inline constexpr ErrorCode kErrHandshakeTimeout{"quic: handshake timeout"};
inline constexpr ErrorCode kErrStatelessReset{"quic: stateless reset"};
inline constexpr ErrorCode kErrNoCompatibleVersion{"quic: no compatible version"};

}  // namespace kestrune::quic
