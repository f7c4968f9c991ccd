// The host keys of SSH servers that are dialled without keys of their own in the configuration:
// the first key that a server shows is kept, and from then on it must show that one. They are kept
// in Paths().SshHostKeys(), one line per server: its address as host:port, then the key as an
// authorized-keys line. A user who changed a server's key on purpose removes or edits its line.
//
// Any task may call; the file is read and written on the blocking pool, under one lock for the
// process, so that of two keys shown at the same time for one server only one is kept.
#pragma once

#include <string_view>

#include "core/wire/ssh/client.h"

namespace kestrune::outbound {

// Its text names the key that the server showed, as a refusal by configured host keys does.
inline constexpr ErrorCode kErrHostKeyMismatch{"host key mismatch"};

// Fails with kErrHostKeyMismatch when another key is kept for the server, and with the file's
// error when it cannot be read. A kept key, or a server of which none is kept, passes.
Status CheckSshHostKey(std::string_view server, const ssh::HostKey& key);

// Keeps the key for the server when it has none yet, and otherwise checks as above. Gives whether
// the key was kept just now.
Result<bool> RecordSshHostKey(std::string_view server, const ssh::HostKey& key);

}  // namespace kestrune::outbound
