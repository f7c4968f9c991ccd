// The connection after its handshake. libssl's handshakes hand their keys over to it too: its two
// directions share no lock, it decrypts straight into the reader's buffer, it moves many records
// with each call to the stream beneath, and while idle it holds nothing but its keys.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/tls/conn.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/record.h"

namespace kestrune::tls {

// `record_limit` is the most content that the peer takes in a record.
ConnPtr NewRecordConn(BufferedConnPtr stream, Session session, RecordCipher reader,
                      RecordCipher writer, size_t record_limit);

}  // namespace kestrune::tls
