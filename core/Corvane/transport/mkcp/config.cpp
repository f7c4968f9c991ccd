#include "core/Corvane/transport/mkcp/config.h"

#include <algorithm>

namespace kestrune::mkcp {
namespace {

constexpr uint32_t kMaxCapacity = 4095;
constexpr uint32_t kMaxMtu = 65535;

uint32_t Window(uint32_t capacity, const Config& config) {
  const uint64_t segments =
      uint64_t(capacity) * 1048576 / config.Mtu() / (1000 / std::min<uint32_t>(config.Tti(), 1000));
  return uint32_t(std::clamp<uint64_t>(segments, 8, UINT32_MAX));
}

}  // namespace

uint32_t Config::UplinkWindow() const {
  return Window(uplink_capacity != 0 ? uplink_capacity : 5, *this);
}

uint32_t Config::DownlinkWindow() const {
  return Window(downlink_capacity != 0 ? downlink_capacity : 20, *this);
}

Status Config::Check() const {
  if (tti > 1000) return Fail("mkcp: tti {} is above 1000 milliseconds", tti);
  if (mtu > kMaxMtu) return Fail("mkcp: mtu {} is above {}", mtu, kMaxMtu);
  if (uplink_capacity > kMaxCapacity || downlink_capacity > kMaxCapacity) {
    return Fail("mkcp: a capacity is above {} MiB/s", kMaxCapacity);
  }
  return {};
}

void Config::Describe(FieldTable<Config>& field) {
  field("mtu", &Config::mtu);
  field("tti", &Config::tti);
  field("uplink-capacity", &Config::uplink_capacity);
  field("downlink-capacity", &Config::downlink_capacity);
  field("congestion", &Config::congestion);
  field("write-buffer", &Config::write_buffer);
  field("read-buffer", &Config::read_buffer);
  field("seed", &Config::seed, kSecret);
  field("header", &Config::header);
}

}  // namespace kestrune::mkcp
