// An SSH client connection over any Stream, so that it can run through other proxies, with
// forwarded TCP channels as streams. The SSH protocol itself is libssh2's, driven without
// blocking: every call is made under one lock, and a task that has to wait sleeps until more bytes
// have come or gone.
//
// The connection reads its carrier in a task of its own and writes it in another. Any task may
// open channels and use them; Close ends the connection and every channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/stream.h"

namespace kestrune::ssh {

struct HostKey {
  std::string type;  // as the key's blob names it, such as "ssh-ed25519"
  Bytes blob;        // the public key in its wire form

  // "SHA256:" and the unpadded Base64 of its digest, as OpenSSH shows it.
  std::string Fingerprint() const;
};

// An authorized-keys line: options are not taken, a comment is.
Result<HostKey> ParseAuthorizedKey(std::string_view line);

struct ClientConfig {
  std::string user;
  // Tried in this order when set: the private key (PEM or OpenSSH text), then the password.
  std::string private_key;
  std::string passphrase;
  std::string password;
  // Refuses a server's key by failing. Without one, any key is taken.
  std::function<Status(const HostKey&)> check_host_key;
  // "SSH-2.0-..."; empty for the library's own.
  std::string version;
  std::vector<std::string> host_key_algorithms;
};

class Connection {
 public:
  // Runs the key exchange and authenticates, within the context. Owns the carrier from then on;
  // after a failure the caller closes it.
  static Result<std::shared_ptr<Connection>> Handshake(const Context& ctx, StreamPtr carrier,
                                                       const ClientConfig& config);
  virtual ~Connection() = default;

  // A "direct-tcpip" channel to the host and port.
  virtual Result<StreamPtr> OpenTcp(const Context& ctx, const std::string& host, uint16_t port) = 0;
  virtual bool IsClosed() const = 0;
  // Until the connection has ended, and why.
  virtual Error Wait() = 0;
  virtual void Close() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace kestrune::ssh
