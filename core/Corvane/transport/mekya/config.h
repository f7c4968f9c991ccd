// The settings of mekya, which carries mKCP's datagrams in HTTPS requests: the client sends them in
// POST bodies, and the server sends its own back in the responses' bodies.
#pragma once

#include "core/Corvane/transport/mkcp/config.h"
#include "core/runtime/buffer.h"
#include "core/runtime/stream.h"

namespace kestrune::mekya {

inline constexpr std::string_view kSessionHeader = "X-Session-ID";

// Of the numbers, 0 takes a working floor; the comments say which side reads each.
struct Config {
  mkcp::Config kcp;
  std::string url;
  int64_t h2_pool_size = 0;              // client: HTTP/2 connections used in turn
  int64_t max_write_delay = 0;           // client: ms that a request waits for more datagrams
  int64_t max_request_size = 0;          // client: bytes of a request's body, 0 for any
  int64_t polling_interval_initial = 0;  // client: ms between the requests of an idle session
  int64_t max_write_size = 0;            // server: bytes after which a response ends, 0 for any
  int64_t max_write_duration_ms = 0;     // server: how long a response lasts
  int64_t max_simultaneous_write_connection = 0;  // server: responses open at once per session
  int64_t packet_writing_buffer = 0;              // server: datagrams that wait for a response

  Duration PollingInterval() const;
  Duration WriteDelay() const;
  Duration WriteDuration() const;
  size_t PoolSize() const;
  size_t WritingBuffer() const;
  size_t SimultaneousWrites() const;

  static void Describe(FieldTable<Config>& field);
};

// A datagram in a body: a 2-byte length and the bytes.
Status WriteBundle(Buffer& body, ByteView datagram);
// Takes the bundles of a body one by one. The body's end before a bundle is kErrEof, within one
// kErrUnexpectedEof; a time-out loses nothing, and the next call goes on.
class BundleReader {
 public:
  explicit BundleReader(Stream& body) : body_(body) {}
  Result<Buffer> Next();

 private:
  Stream& body_;
  std::array<uint8_t, 2> length_;
  size_t length_filled_ = 0;
  Buffer datagram_;
  size_t filled_ = 0;
};

}  // namespace kestrune::mekya
