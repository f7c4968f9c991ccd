// What anybody who reaches a TrustTunnel server over TCP can send it inside TLS, which a client of
// ours shakes hands on in memory: requests over HTTP/1.1, or over HTTP/2 when the first byte's low
// bit asks for it, with a login of "user" and "pass" or without, for streams, datagrams, pings and
// the health check, and what follows them. Nothing reaches the handlers without the login.
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/trusttunnel/service.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

void CheckUser(const std::string& user) {
  if (user != "user") std::abort();
}

const trusttunnel::Service& Service() {
  static const trusttunnel::Service service({
      .users = {{"user", "pass"}},
      .on_stream =
          [](const std::string& user, StreamPtr conn, const NetAddr&) {
            CheckUser(user);
            Drain(conn);
            conn->Close();
          },
      .on_packets =
          [](const std::string& user, PacketStreamPtr packets, const Stream&, const NetAddr&) {
            CheckUser(user);
            Drain(packets);
          },
      .on_icmp =
          [](const std::string& user, trusttunnel::IcmpConnPtr conn) {
            CheckUser(user);
            while (conn->ReadPingRequest()) continue;
            conn->Close();
          },
  });
  return service;
}

void Fuzz(const FuzzInput& in) {
  static const tls::ServerConfig server = [] {
    log::SetLevel(log::LogLevel::kSilent);
    return trusttunnel::ServiceTcpTls(TestAuthority().ServerConfig());
  }();
  const tls::ClientConfig client{.alpn = {in.choice & 1 ? "h2" : "http/1.1"},
                                 .insecure_skip_verify = true};
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  const auto [client_end, server_end] = Pipe(1 << 20);
  TaskGroup serving;
  serving.Spawn([&, server_end = server_end] { Service().ServeConn(ctx, server_end, server); });
  if (const Result<tls::ConnPtr> conn = tls::Client(ctx, client_end, client)) {
    if ((*conn)->Write(in.bytes)) (void)(*conn)->CloseWrite();
    Drain(*conn);
    (*conn)->Close();
  }
  client_end->Close();
  serving.Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz(FuzzInput(data, size));
  return 0;
}

}  // namespace kestrune::test
