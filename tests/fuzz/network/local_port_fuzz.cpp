// What a client may send to the mixed port, as a connection and as datagrams to its UDP port. The
// first byte chooses: where it is even, a connection's bytes follow after a 16-bit length, and the
// rest is what every server that the port reaches for the client answers; where it is odd,
// datagrams follow, each after a 16-bit length, and each is answered with its own payload.
#include "core/Corvane/constant/metadata.h"
#include "core/Corvane/listener/local/http_proxy.h"
#include "core/Corvane/listener/local/socks_proxy.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task_group.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

// Answers each connection with the input's reply and reads it to its end; echoes each datagram
// back from where it was sent to, alone and as a batch.
class AnsweringTunnel final : public Tunnel {
 public:
  ByteView answer;

  // The request is read while the answer goes, as a server's socket would take it: the pipe from
  // the port keeps nothing back. The server says no more after its answer.
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    TaskGroup reader;
    if (reader.Spawn([conn] { Drain(conn); }) && conn->Write(answer)) (void)conn->CloseWrite();
    reader.Wait();
    conn->Close();
  }

  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) override {
    const NetAddr from = metadata->Destination();
    if (!packet->WriteBack(packet->Data(), from)) return;
    const Reply replies[] = {{packet->Data(), from}, {{}, from}};
    (void)packet->WriteBackBatch(replies);
  }
};

class ClientSocket final : public PeerEnd<PacketStream> {
 public:
  Result<Packet> ReadPacket() override { return Fail(kErrEof); }
  Status WriteTo(ByteView, const NetAddr&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  AnsweringTunnel tunnel;
  const FuzzInput in(data, size);
  const listener::Site site{.tunnel = &tunnel};
  ByteReader script(in.bytes);
  if (in.choice % 2 == 1) {
    listener::SocksProxy socks(site, std::make_shared<auth::AuthStore>(), true, {});
    const auto socket = std::make_shared<ClientSocket>();
    while (const Result<ByteView> datagram = script.Prefixed(2)) {
      socks.HandlePacket(socket, {.data = Buffer::CopyOf(*datagram),
                                  .addr = AddrPort{IpAddr::V4(192, 168, 1, 2), 5000}});
    }
    return 0;
  }
  const ByteView request = script.Prefixed(2).value_or(script.rest());
  tunnel.answer = script.rest();
  if (request.empty()) return 0;
  const auth::Authenticator users({auth::AuthUser{"a", "b"}});
  for (const auth::Authenticator* login : {&users, static_cast<decltype(&users)>(nullptr)}) {
    const auto client = NewBufferedConn(std::make_shared<ScriptedStream>(request));
    if (listener::SocksProxy::Speaks(request[0])) {
      listener::SocksProxy(site, nullptr, true, {}).HandleConn(request[0], client, login);
    } else {
      listener::HandleHttp(client, login, site);
    }
  }
  return 0;
}

}  // namespace kestrune::test
