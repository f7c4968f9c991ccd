// The settings of an mKCP link. A zero field means its default, applied where it is read.
#pragma once

#include <string>

#include "base/record.h"
#include "base/result.h"

namespace kestrune::mkcp {

struct Config {
  uint32_t mtu = 0;                // datagram budget in bytes
  uint32_t tti = 0;                // flush interval in milliseconds, 1 to 1000
  uint32_t uplink_capacity = 0;    // MiB per second
  uint32_t downlink_capacity = 0;  // MiB per second
  bool congestion = false;
  uint32_t write_buffer = 0;  // bytes that may wait to be sent
  uint32_t read_buffer = 0;   // accepted, not used
  // Non-empty for AES-GCM keyed from it; else the keyless checksum. Both ends must agree, and on
  // the header too.
  std::string seed;
  std::string header;

  uint32_t Mtu() const { return mtu != 0 ? mtu : 1350; }
  uint32_t Tti() const { return tti != 0 ? tti : 50; }
  uint32_t WriteBuffer() const { return write_buffer != 0 ? write_buffer : 2 * 1024 * 1024; }
  // In segments, never fewer than 8.
  uint32_t UplinkWindow() const;
  uint32_t DownlinkWindow() const;

  // Refuses what would divide by zero or overflow the wire's 16-bit lengths.
  Status Check() const;

  // The keys of a proxy's `mkcp-opts` and of a server's `mkcp-config`.
  static void Describe(FieldTable<Config>& field);
};

}  // namespace kestrune::mkcp
