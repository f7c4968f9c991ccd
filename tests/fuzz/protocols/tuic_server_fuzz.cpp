// What anybody who reaches a TUIC server can send on a connection, before and after it logs in with
// either version: streams both ways and one way, and datagrams, in the order of the input, and then
// the time-out of the login. Each is a kind and a 16-bit length before its bytes, whose first byte
// picks the version as the server's front does. Version 4 takes a token of 32 times 4, and version
// 5 a user of 16 times 1 with the key that the connection exports, 32 times 5. Nothing reaches the
// engine from a connection that has not logged in.
#include "core/Corvane/transport/tuic/stream_conn.h"
#include "core/Corvane/transport/tuic/v4/server.h"
#include "core/Corvane/transport/tuic/v5/server.h"
#include "core/runtime/buffered_conn.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/quic/fake_connection.h"

namespace kestrune::test {
namespace {

using namespace tuic;

class Run {
 public:
  Run() {
    connection_->SetKeyingMaterial(Bytes(32, 5));
    UUID user;
    user.bytes.fill(1);
    const Handlers engine{.tcp =
                              [this](StreamPtr conn, const NetAddr&, const std::string&) {
                                CheckLoggedIn();
                                Drain(conn);
                                conn->Close();
                              },
                          .udp =
                              [this](RelayedPacket packet) {
                                CheckLoggedIn();
                                (void)packet.replies->WriteBack(packet.payload, packet.target);
                              }};
    Token token;
    token.fill(4);
    versions_[0] =
        v4::NewServerHandler(std::make_shared<v4::ServerOption>(engine, std::vector{token}, 1500),
                             connection_, NewUUIDV4());
    versions_[1] =
        v5::NewServerHandler(std::make_shared<v5::ServerOption>(
                                 engine, std::map<UUID, std::string>{{user, "pass"}}, 1200),
                             connection_, NewUUIDV4());
  }

  void Feed(ByteView input) {
    quic::StreamId next_stream = 0;
    for (ByteReader reader(input); !reader.empty();) {
      const uint8_t kind = reader.U8().value();
      const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
      const ByteView bytes = reader.Take(length).value();
      const ServerHandlerPtr version = ByVersion(bytes);
      if (!version) continue;
      switch (kind % 3) {
        case 0: {
          auto stream = std::make_shared<ScriptedQuicStream>(
              std::exchange(next_stream, next_stream + 4), bytes);
          auto conn = NewBufferedConn(std::make_shared<StreamConn>(stream, connection_->LocalAddr(),
                                                                   connection_->RemoteAddr()));
          if (!Spawn([version, conn] { version->HandleStream(conn); })) conn->Close();
          break;
        }
        case 1:
          version->HandleUniStream(bytes);
          break;
        default:
          version->HandleMessage(bytes);
      }
    }
    for (const ServerHandlerPtr& version : versions_) version->HandleTimeout();
  }

 private:
  ServerHandlerPtr ByVersion(ByteView bytes) const {
    if (bytes.empty() || bytes[0] < 4 || bytes[0] > 5) return nullptr;
    return versions_[bytes[0] - 4];
  }

  void CheckLoggedIn() const {
    if (!versions_[0]->AuthOk() && !versions_[1]->AuthOk()) std::abort();
  }

  const std::shared_ptr<FakeQuicConnection> connection_ = std::make_shared<FakeQuicConnection>();
  ServerHandlerPtr versions_[2];
  // The streams' tasks end before the handlers and the engine go.
  const TasksSettle settle_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run().Feed({data, size});
  return 0;
}

}  // namespace kestrune::test
