// Watches the first packets of a proxied stream, in both directions, for a TLS handshake.
#pragma once

#include <mutex>

#include "base/bytes.h"

namespace kestrune::vision {

struct Findings {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  // TLS 1.3 with a suite whose records look like those of the outer connection.
  bool may_go_direct = false;
};

// The reader and the writer may call it at once.
class TlsFilter {
 public:
  // What is known with this packet.
  Findings Inspect(ByteView packet);

 private:
  void NoteServerHello(ByteView packet);
  void SearchServerHello(ByteView packet, size_t start);

  std::mutex mutex_;
  Findings findings_;
  uint16_t suite_ = 0;
  size_t server_hello_left_ = 0;
};

}  // namespace kestrune::vision
