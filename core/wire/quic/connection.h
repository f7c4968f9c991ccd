// A QUIC connection and its streams, as the application sees them.
//
// A connection runs on the tasks of whoever made it: reading the packet stream underneath, sending,
// and the timers are tasks of its own group, on the loop of the task that dialled or listened, and
// end with it. Any task may call any method; the stream rules hold for each stream (one reader and
// one writer at a time). Dropping the last reference to a connection closes it as CloseWithError(0,
// "") would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/runtime/buffer.h"
#include "core/runtime/context.h"
#include "core/runtime/stream.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/quic/config.h"
#include "core/wire/quic/errors.h"
#include "core/wire/tls/config.h"

namespace kestrune::quic {

class CongestionController;

using StreamId = int64_t;

// One QUIC stream. For one of the peer's unidirectional streams writes fail with kErrUnsupported,
// for one of ours reads do. CloseWrite sends the end of the stream (FIN) once what was written has
// been sent; Close does that for the writing side and stops the reading one with code 0, and Abort
// resets the writing side (RESET_STREAM) with code 0 instead.
class Stream : public kestrune::Stream {
 public:
  virtual StreamId id() const = 0;
  // Asks the peer to stop sending (STOP_SENDING); pending and later reads fail with
  // kErrStreamCanceled.
  virtual void CancelRead(uint64_t code) = 0;
  // Abandons what is unsent and tells the peer (RESET_STREAM); pending and later writes fail with
  // kErrStreamCanceled.
  virtual void CancelWrite(uint64_t code) = 0;
  // The peer's code, once reads fail with kErrStreamReset or writes with kErrStreamStopped.
  virtual std::optional<uint64_t> ResetCode() const = 0;
  virtual std::optional<uint64_t> StopCode() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// Why a connection is over.
struct CloseReason {
  // kErrApplicationClose, kErrTransport, kErrTlsAlert, kErrIdleTimeout, kErrHandshakeTimeout,
  // kErrStatelessReset or kErrNoCompatibleVersion.
  ErrorCode kind = kErrApplicationClose;
  // Whether the peer closed it rather than we.
  bool remote = false;
  // The application's code, the transport's, or the TLS alert's number.
  uint64_t code = 0;
  std::string reason;
};

struct ConnectionState {
  tls::ConnectionState tls;  // with the ALPN that was agreed
  uint32_t version = 0;
  bool handshake_complete = false;
  // Whether the server took what the client sent before the handshake was done.
  bool used_0rtt = false;
  bool datagrams = false;
};

struct Stats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t packets_lost = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  Duration latest_rtt{};
  Duration smoothed_rtt{};
  Duration min_rtt{};
  // The UDP payload that the path is known to carry now.
  size_t path_mtu = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Opens a stream at once; fails with kErrStreamLimit when the peer's limit does not allow one.
  virtual Result<StreamPtr> OpenStream() = 0;
  virtual Result<StreamPtr> OpenUniStream() = 0;
  // Waits until the limit allows one, or the context ends.
  virtual Result<StreamPtr> OpenStreamSync(const Context& ctx) = 0;
  virtual Result<StreamPtr> OpenUniStreamSync(const Context& ctx) = 0;
  // The peer's next stream of that kind.
  virtual Result<StreamPtr> AcceptStream(const Context& ctx) = 0;
  virtual Result<StreamPtr> AcceptUniStream(const Context& ctx) = 0;

  // Queues an unreliable datagram. One larger than fits now fails at once with
  // kErrDatagramTooLarge; one that finds the queue full is dropped, as the network might have.
  virtual Status SendDatagram(ByteView payload) = 0;
  // As SendDatagram, but one that finds the queue full waits for room, until the context ends: for
  // a sender that backs off on loss, such as the TCP in an IP tunnel, which then slows down to the
  // connection's pace rather than lose packets and send them again. The datagram is the parts one
  // after another, so that a header and a payload need not be joined first.
  virtual Status SendDatagramSync(const Context& ctx, std::span<const ByteView> parts) = 0;
  // As SendDatagramSync for each payload, behind `prefix`, but queued together: the sender is woken
  // once for them all rather than once each. `queued` counts those queued, the first ones; the
  // call stops at one that fails, with its failure.
  virtual Status SendDatagramsSync(const Context& ctx, ByteView prefix,
                                   std::span<const ByteView> payloads, size_t& queued) {
    for (queued = 0; queued < payloads.size(); ++queued) {
      const ByteView parts[] = {prefix, payloads[queued]};
      TRY(SendDatagramSync(ctx, parts));
    }
    return {};
  }
  virtual Result<Buffer> ReceiveDatagram(const Context& ctx) = 0;
  // As ReceiveDatagram, giving with the first those queued behind it, up to the span's size: their
  // count.
  virtual Result<size_t> ReceiveDatagrams(const Context& ctx, std::span<Buffer> datagrams) {
    datagrams[0] = TRY(ReceiveDatagram(ctx));
    return size_t{1};
  }
  // The largest datagram payload that fits in a packet now; 0 when datagrams are off.
  virtual size_t MaxDatagramPayload() const = 0;

  // Closes with an application's code and reason. Pending and later calls fail with
  // kErrApplicationClose. Never waits; may be called twice.
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  // Set once the connection is over.
  virtual std::optional<CloseReason> Reason() const = 0;
  // Ends when the connection does.
  virtual const Context& context() const = 0;

  // Waits until the handshake is complete, or fails with why it never will be.
  virtual Status WaitHandshake(const Context& ctx) = 0;
  virtual ConnectionState State() const = 0;
  // Keying material for the application, from the handshake's exporter. On a connection given out
  // early, waits until the handshake is done.
  virtual Result<crypto::Secret> ExportKeyingMaterial(std::string_view label, ByteView context,
                                                      size_t size) const = 0;

  // Puts a controller in place of the current one, at any time and as often as wished.
  virtual void SetCongestionController(std::unique_ptr<CongestionController> controller) = 0;
  virtual Stats GetStats() const = 0;
  // The settings the connection was made with.
  virtual const Config& config() const = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;

  // Sends a PING at once, which the peer acknowledges. A client's fills a datagram as an Initial
  // does, so that a server still proving the address that it comes from may send three times as
  // much there. For a client whose socket moves underneath, as a port-hopping one's does: a server
  // follows only an address that it hears from, and would answer a client with nothing more to say
  // at a socket that is closed by then.
  virtual void Ping() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace kestrune::quic
