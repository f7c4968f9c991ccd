#include "core/Corvane/transport/ssr/obfs.h"
#include "core/Corvane/transport/ssr/protocol.h"
#include "core/runtime/pipe.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using namespace test;

// Neither the obfuscations nor the protocols have anything of their own to say at a stream's end,
// so that one that broke rather than ended, as a relay's does whose other side was reset, lets the
// abort through to the connection beneath, here a stream of a session that says so with a reset,
// and a reset beneath reaches the client's reader as one.
TEST(SsrLayers, PassAnAbortBothWays) {
  const crypto::Secret key = crypto::ToSecret(Bytes(16, 0x11));
  for (const std::string_view obfs :
       {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"}) {
    for (const std::string_view protocol :
         {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_chain_a"}) {
      for (const bool from_client : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", obfs, protocol, from_client));
        auto [near, far] = Pipe();
        const mux::SessionPtr near_session = mux::NewYamuxClient(near);
        const mux::SessionPtr far_session = mux::NewYamuxServer(far);
        const ObfsPtr obfuscation = Must(PickObfs(obfs, {"example.com", 443, key, 16, ""}));
        const ProtocolPtr layer = Must(PickProtocol(protocol, {key, obfuscation->Overhead(), ""}));
        const StreamPtr client =
            layer->StreamConn(obfuscation->StreamConn(Must(near_session->OpenStream())), {});
        const StreamPtr server = Must(far_session->AcceptStream());
        // A client reads only once its request has gone; what it wrote stays unread.
        if (!from_client) {
          ASSERT_OK(client->Write(AsBytes("hi")));
        }
        EXPECT_OK(CheckEndReaches(from_client ? *client : *server, from_client ? *server : *client,
                                  Ending::kAbort));
        client->Close();
        server->Close();
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::ssr
