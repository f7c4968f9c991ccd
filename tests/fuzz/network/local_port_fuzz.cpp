// What a client may send to the mixed port, as a connection and as a datagram.
#include "core/Corvane/listener/local/http_proxy.h"
#include "core/Corvane/listener/local/socks_proxy.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "tests/support/dead_end_tunnel.h"
#include "tests/support/streams.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  log::SetLevel(log::LogLevel::kSilent);
  static test::DeadEndTunnel tunnel;
  const listener::Site site{.tunnel = &tunnel};
  const auth::Authenticator users({auth::AuthUser{"a", "b"}});
  for (const auth::Authenticator* login : {&users, static_cast<decltype(&users)>(nullptr)}) {
    const auto client =
        NewBufferedConn(std::make_shared<test::ScriptedStream>(ByteView(data, size)));
    if (listener::SocksProxy::Speaks(data[0])) {
      listener::SocksProxy(site, nullptr, true, {}).HandleConn(data[0], client, login);
    } else {
      listener::HandleHttp(client, login, site);
    }
  }
  Buffer datagram = Buffer::CopyOf({data, size});
  (void)socks5::DecodeUDPPacket(datagram);
  return 0;
}
