// The outbound side as the rest of the engine sees it. Any task may call any operation.
#pragma once

#include <chrono>
#include <map>

#include "core/Corvane/common/ranges.h"
#include "core/Corvane/constant/conn.h"

namespace kestrune {

inline constexpr ErrorCode kErrNotSupport{"no support"};

inline constexpr Duration kDefaultTCPTimeout = 5s;
inline constexpr Duration kDefaultUDPTimeout = 5s;

// clang-format off
enum class AdapterType {
  kDirect, kReject, kRejectDrop, kCompatible, kPass, kPassRule, kRematch, kDns,
  kRelay, kSelector, kFallback, kURLTest, kLoadBalance,
  kShadowsocks, kShadowsocksR, kSnell, kSocks5, kHttp, kVmess, kVless, kTrojan, kHysteria,
  kHysteria2, kWireGuard, kTuic, kSsh, kMieru, kAnyTLS, kSudoku, kMasque, kTrustTunnel,
  kShadowQuic, kOpenVPN, kTailscale, kGostRelay,
};
// clang-format on

std::string_view ToString(AdapterType type);
constexpr bool IsGroup(AdapterType type) {
  return type >= AdapterType::kRelay && type <= AdapterType::kLoadBalance;
}

struct ProxyInfo {
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface_name;
  int routing_mark = 0;
  std::string provider_name;
  std::string dialer_proxy;
};

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyMap = std::map<std::string, ProxyPtr, std::less<>>;

// Every adapter and every group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  virtual const std::string& Name() const = 0;
  virtual AdapterType Type() const = 0;
  // The server, for display.
  virtual std::string Addr() const = 0;
  virtual kestrune::ProxyInfo ProxyInfo() const = 0;
  virtual Value MarshalJSON() = 0;

  virtual bool SupportUDP() = 0;
  virtual bool SupportUOT() = 0;
  // Whether it can only carry traffic to addresses, so that names must be resolved first.
  virtual bool IsL3Protocol(const Metadata& metadata) = 0;

  // The context bounds the dial, not the connection. An adapter may complete the record, for
  // instance with the address that it resolved, and keeps no reference to it.
  virtual Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) = 0;
  virtual Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) = 0;

  // The member that a group would use, which `touch` marks as in use; null for a plain adapter.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;

  // Ends its background work and sessions. May wait, and may be called twice.
  virtual void Close() = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

struct DelayHistory {
  std::chrono::system_clock::time_point time;
  uint16_t delay = 0;  // in milliseconds; 0 for a failure
};

struct ProxyState {
  bool alive = false;
  std::vector<DelayHistory> history;
};

// An adapter with the results of its delay tests.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;

  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  virtual std::vector<kestrune::DelayHistory> DelayHistory() const = 0;
  // By test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;

  // The delay in milliseconds.
  virtual Result<uint16_t> URLTest(const Context& ctx, const std::string& url,
                                   const IntRanges<uint16_t>& expected_status) = 0;
};

}  // namespace kestrune
