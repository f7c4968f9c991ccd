// Datagrams: header, then the sealed segment. A writer puts one segment in each datagram; a reader
// takes as many as a datagram holds.
#pragma once

#include <functional>

#include "core/Corvane/transport/mkcp/auth.h"
#include "core/Corvane/transport/mkcp/header.h"
#include "core/Corvane/transport/mkcp/segment.h"

namespace kestrune::mkcp {

using DatagramSink = std::function<Status(ByteView datagram)>;

class PacketWriter {
 public:
  PacketWriter(Authenticator auth, PacketHeader header, DatagramSink sink)
      : auth_(std::move(auth)), header_(header), sink_(std::move(sink)) {}

  // The nonce is not counted: with a seed a full datagram is that much above the MTU.
  size_t overhead() const { return auth_.overhead() + header_.size(); }
  Status WriteSegment(const Segment& segment);

 private:
  Authenticator auth_;
  PacketHeader header_;
  DatagramSink sink_;
  Bytes plain_;
  Bytes datagram_;
};

class PacketReader {
 public:
  PacketReader(Authenticator auth, PacketHeader header)
      : auth_(std::move(auth)), header_size_(header.size()) {}

  // Those that decode, up to the first that does not; none when the datagram fails to open.
  std::vector<Segment> Read(MutableBytes datagram);

 private:
  Authenticator auth_;
  size_t header_size_;
};

}  // namespace kestrune::mkcp
