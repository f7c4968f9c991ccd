// An SSH client connection over any Stream, so that it can run through other proxies, with
// forwarded TCP channels as streams: the transport (RFC 4253) with a curve25519 key exchange,
// strict where the server offers it, and the AEAD ciphers of packet.h; password and public-key
// login (RFC 4252); "direct-tcpip" channels (RFC 4254) with windows both ways. It re-keys as the
// configuration says, and whenever the server asks.
//
// The connection reads its carrier in a task of its own and writes it in another; one lock guards
// its state, and packets are opened outside it. Any task may open channels and use them; Close
// ends the connection and every channel.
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
  // "SSH-2.0-..."; empty for our own.
  std::string version;
  std::vector<std::string> host_key_algorithms;
  // New keys after this many bytes either way, or after an hour.
  uint64_t rekey_bytes = uint64_t(1) << 30;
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
  // The key that the server proved that it holds in the handshake.
  virtual HostKey ServerHostKey() const = 0;
  virtual bool IsClosed() const = 0;
  // Until the connection has ended, and why.
  virtual Error Wait() = 0;
  virtual void Close() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace kestrune::ssh
