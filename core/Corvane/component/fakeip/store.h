// Where a pool keeps its mappings. The pool's lock guards it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/address.h"

namespace kestrune::fakeip {

class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<IpAddr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const IpAddr& ip) = 0;
  // Whether a name has the address, without that counting as a use of it.
  virtual bool Holds(const IpAddr& ip) { return GetByIP(ip).has_value(); }
  // How many mappings it keeps at most, letting go of the least recently used; none for a store
  // that lets go of none.
  virtual std::optional<size_t> Capacity() const { return std::nullopt; }
  // Ends the address's earlier mapping.
  virtual void Put(const std::string& host, const IpAddr& ip) = 0;
  virtual Status Flush() = 0;

  // The last address given out, and whether the pool has been round; for stores that outlive it.
  struct Position {
    IpAddr offset;
    bool cycled = false;
  };
  virtual Position LoadPosition() { return {}; }
  virtual void SavePosition(const Position&) {}
};

std::unique_ptr<Store> NewMemoryStore(size_t size);
std::unique_ptr<Store> NewCacheFileStore(bool ipv6);

}  // namespace kestrune::fakeip
