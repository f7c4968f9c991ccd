// What anybody who reaches a TrustTunnel server over TCP can send it inside TLS, which a client of
// ours shakes hands on in memory: requests over HTTP/1.1, or over HTTP/2 when the first byte's low
// bit asks for it, with a login of "user" and "pass" or without, for streams, datagrams, pings and
// the health check, and what follows them. With the first byte's second bit they come over HTTP/3
// instead, on a QUIC connection in memory that the server's listener gives it: the input is then
// the request streams, each after a 16-bit length, as the peer opens them. Nothing reaches the
// handlers without the login.
#include <thread>

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/trusttunnel/service.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/quic/fake_connection.h"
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

// Gives the one connection, and then nothing once it has closed.
class OneConnection final : public quic::Listener {
 public:
  explicit OneConnection(std::shared_ptr<FakeQuicConnection> connection)
      : connection_(std::move(connection)) {}

  Result<quic::ConnectionPtr> Accept(const Context& ctx) override {
    if (!given_.exchange(true)) return quic::ConnectionPtr(connection_);
    while (!connection_->Closed() && Sleep(ctx, std::chrono::milliseconds(1))) continue;
    return Fail(kErrClosed);
  }
  Result<quic::ConnectionPtr> AcceptEarly(const Context& ctx) override { return Accept(ctx); }
  void Close() override { connection_->CloseWithError(0, ""); }
  NetAddr LocalAddr() const override { return connection_->LocalAddr(); }

 private:
  const std::shared_ptr<FakeQuicConnection> connection_;
  std::atomic<bool> given_ = false;
};

void FuzzHttp3(const FuzzInput& in) {
  const auto connection = std::make_shared<FakeQuicConnection>();
  std::vector<std::shared_ptr<ScriptedQuicStream>> streams;
  for (ByteReader reader(in.bytes); !reader.empty() && streams.size() < 64;) {
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
    streams.push_back(std::make_shared<ScriptedQuicStream>(quic::StreamId(4 * streams.size()),
                                                           reader.Take(length).value()));
    connection->Arrive(streams.back());
  }
  OneConnection listener(connection);
  TaskGroup serving;
  serving.Spawn(
      [&] { Service().ServeQuic(Context().WithTimeout(std::chrono::seconds(5)), listener); });
  // A stream that the server neither closes nor resets would be held for good, unless the server
  // closes the connection.
  for (const auto& stream : streams) {
    while (!stream->done() && !connection->Closed()) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  connection->CloseWithError(0, "");
  serving.Wait();
}

void Fuzz(const FuzzInput& in) {
  log::SetLevel(log::LogLevel::kSilent);
  if (in.choice & 2) return FuzzHttp3(in);
  static const tls::ServerConfig server =
      trusttunnel::ServiceTcpTls(TestAuthority().ServerConfig());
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
