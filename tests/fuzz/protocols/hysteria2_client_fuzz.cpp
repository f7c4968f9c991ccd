// What a Hysteria 2 server sends our client: its answer to the login over HTTP/3, its answer on
// the stream of a TCP connection and what follows it, and the datagrams of UDP messages, whole or
// in fragments, to the session that the client opens. The input is the login's stream and the TCP
// connection's, each after a 16-bit length, and then datagrams, each after one.
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/quic/fake_connection.h"

namespace kestrune::test {
namespace {

void Fuzz(ByteView input) {
  const TasksSettle settle;
  const auto connection = std::make_shared<FakeQuicConnection>();
  ByteReader reader(input);
  for (const quic::StreamId id : {0, 4}) {
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
    connection->Answer(std::make_shared<ScriptedQuicStream>(id, reader.Take(length).value()));
  }
  while (const Result<ByteView> datagram = reader.Prefixed(2)) connection->Arrive(*datagram);
  const hysteria2::ClientPtr client = hysteria2::Client::New(
      {.dial = [connection](const Context&) -> Result<quic::ConnectionPtr> { return connection; },
       .password = "secret"});
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  if (const Result<StreamPtr> stream = client->DialConn(ctx, "example.com:80")) Drain(*stream);
  if (const Result<PacketStreamPtr> packets = client->ListenPacket(ctx)) {
    // The datagrams that came are read on the connection's own task, a moment after it starts.
    do {
      (*packets)->SetReadDeadline(After(std::chrono::milliseconds(2)));
    } while ((*packets)->ReadPacket());
  }
  client->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  Fuzz({data, size});
  return 0;
}

}  // namespace kestrune::test
