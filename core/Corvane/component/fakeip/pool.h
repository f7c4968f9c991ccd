// Hands out addresses that stand for names, so that a connection to one can be routed by its name.
// A name keeps its address while it is mapped; when the range is used up the pool starts over and
// takes addresses back in the order in which it gave them, passing over those that names still
// hold while others are free. Any task may call, and may have to wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/address.h"

namespace kestrune::fakeip {

struct Options {
  IpPrefix ip_net;
  size_t size = 1000;        // mappings held in memory; the least recently used make room
  bool persistence = false;  // keep every mapping in the cache file instead
};

class Pool {
 public:
  explicit Pool(const Options& options);

  // `host` is in lower case.
  IpAddr Lookup(const std::string& host);
  std::optional<std::string> LookBack(const IpAddr& ip);

  // The range's first four addresses and its last are left to the network itself.
  bool Contains(const IpAddr& ip) const { return first_ <= ip && ip <= last_; }

  // Before first use: goes on where a pool of the same settings is.
  void CloneFrom(const Pool& previous);
  Status FlushFakeIP();
  // Records in the cache file how far the pool has got.
  void StoreState();

 private:
  struct State;

  void Restore();
  IpAddr Allocate();

  const Options options_;
  const IpAddr first_;
  const IpAddr last_;
  std::shared_ptr<State> state_;
};
using PoolPtr = std::shared_ptr<Pool>;

// Fails when the range has no address to give.
Result<PoolPtr> New(const Options& options);

}  // namespace kestrune::fakeip
