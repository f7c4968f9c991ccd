// The way back from an address that the engine's DNS handed out to the name that was asked for. Any
// task may call; a look-up may wait for the cache file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/address.h"

namespace kestrune::resolver {

class Enhancer {
 public:
  virtual ~Enhancer() = default;

  virtual bool FakeIPEnabled() const = 0;
  // In fake-IP and in redir-host mode.
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const IpAddr& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const IpAddr& ip) = 0;

  virtual Status FlushFakeIP() = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// Null while DNS is off.
EnhancerPtr DefaultHostMapper();
void SetDefaultHostMapper(EnhancerPtr enhancer);

// These ask the installed enhancer, and say no or do nothing when there is none.
bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const IpAddr& ip);
std::optional<std::string> FindHostByIP(const IpAddr& ip);
Status FlushFakeIP();
void StoreFakePoolState();

}  // namespace kestrune::resolver
