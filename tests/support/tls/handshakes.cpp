/*
 * Runs both halves of a TLS handshake at once, the server's in a task of its own and the client's
 * in the caller's, since each waits for what the other sends. The first Shake makes a pipe and
 * hands its ends to the second. TestEchKey builds one config and puts the same bytes in the
 * client's list and in the PEM text, so that the two match.
 */
#include "tests/support/tls/handshakes.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/hpke.h"
#include "core/wire/tls/pem.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

Handshakes Shake(const tls::ClientConfig& client, const tls::ServerConfig& server) {
  const auto [client_end, server_end] = Pipe(1 << 20);
  return Shake(client, server, client_end, server_end);
}

Handshakes Shake(const tls::ClientConfig& client, const tls::ServerConfig& server,
                 const StreamPtr& client_end, const StreamPtr& server_end) {
  const Context ctx = Context().WithTimeout(kPatience);
  Handshakes both;
  TaskGroup tasks;
  tasks.Spawn([&] {
    both.server = tls::Server(ctx, server_end, server);
    // Each side closes its end when it fails, so that the other needn't wait until kPatience runs
    // out.
    if (!both.server) server_end->Close();
  });
  both.client = tls::Client(ctx, client_end, client);
  if (!both.client) client_end->Close();
  // The task uses ctx and both by reference, so it must end before this function returns.
  tasks.Wait();
  return both;
}

TestEchKey::TestEchKey(std::string_view public_name) {
  using namespace crypto;
  key.private_key = RandomSecret(kCurve25519KeySize);
  ByteWriter config;
  config.U16(tls::extension::kEch).Prefixed(2, [&] {
    config.U8(7).U16(kHpkeKemX25519).Prefixed(2, X25519PublicKey(key.private_key));
    // The 4 is the length in bytes of the suites that follow, one pair of two-byte codes: a second
    // pair would make it 8.
    config.U16(4).U16(kHpkeKdfSha256).U16(kHpkeAeadAes128Gcm);
    config.U8(64).Prefixed(1, AsBytes(public_name)).U16(0);
  });
  key.config = config.Take();
  config_list = ByteWriter().Prefixed(2, key.config).Take();
  // The body is the private key behind a two-byte length, then the list, which already begins with
  // its own length.
  pem =
      tls::EncodePem("ECH KEYS", ByteWriter().Prefixed(2, key.private_key).Put(config_list).view());
}

}  // namespace kestrune::test
