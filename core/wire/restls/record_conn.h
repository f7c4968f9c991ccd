// The connection after a RESTLS handshake: records that look like TLS application data, whose
// lengths follow the script, and which carry the inner protocol's bytes as they are (that protocol
// brings its own encryption). One reader and one writer may work at once.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/script.h"

namespace kestrune::restls {

struct RecordSettings {
  Script script;
  size_t min_record_len = 15;
  // Whether records that fail to authenticate are the site's, relayed, and to be counted and
  // dropped (the client), or the end of the session (the server).
  bool skips_foreign = false;
};

StreamPtr NewRecordConn(BufferedConnPtr conn, RecordAuth send, RecordAuth receive,
                        RecordSettings settings);

}  // namespace kestrune::restls
