// Plain blocking TCP, for the small programs that have no task runtime: each call waits up to its
// limit. A connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>

#include "base/address.h"
#include "base/bytes.h"

namespace kestrune::platform {

class BlockingConnection {
 public:
  virtual ~BlockingConnection() = default;
  virtual const AddrPort& peer() const = 0;
  // 0 bytes is the end. Fails with kErrTimeout.
  virtual Result<size_t> Read(MutableBytes buffer, std::chrono::milliseconds limit) = 0;
  virtual Status Write(ByteView bytes) = 0;
};

class BlockingListener {
 public:
  virtual ~BlockingListener() = default;
  virtual AddrPort address() const = 0;
  // Fails with kErrTimeout when nobody came.
  virtual Result<std::unique_ptr<BlockingConnection>> Accept(std::chrono::milliseconds limit) = 0;
};

Result<std::unique_ptr<BlockingListener>> ListenBlocking(const AddrPort& local);
Result<std::unique_ptr<BlockingConnection>> ConnectBlocking(const AddrPort& remote,
                                                            std::chrono::milliseconds limit);

}  // namespace kestrune::platform
