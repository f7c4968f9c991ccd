// Datagrams over a handshaken Sudoku connection, after the request that starts them: each a 2-byte
// address length, a 2-byte payload length, the address and the payload. Any number of tasks may
// write.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::sudoku {

// The client's end: datagrams from a peer named by host name are skipped.
PacketStreamPtr NewUoTClientConn(StreamPtr conn);
// The server's end, whose datagrams may go to names.
PacketStreamPtr NewUoTServerConn(StreamPtr conn);

}  // namespace kestrune::sudoku
