// What a stranger can send to a Sudoku server: to the HTTP tunnel in front of it, to the handshake,
// to each of its layers, to the request, the datagrams and the multiplexer that follow it.
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/multiplex/session.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/conn.h"
#include "core/Corvane/transport/sudoku/uot.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

const sudoku::TablePtr& Table() {
  static const sudoku::TablePtr table =
      *sudoku::Table::NewWithCustom("fuzz", "up_ascii_down_entropy", "");
  return table;
}

// A table takes longer to build than most inputs take to run, so each is built once.
const sudoku::TablePtr& CustomTable() {
  static const sudoku::TablePtr table = *sudoku::Table::NewWithCustom("fuzz", "", "xpxvvpvv");
  return table;
}

// The layers after the handshake, unencrypted so that the fuzzer can reach what they carry.
void Session(const FuzzInput& in) {
  const Bytes key(32, 1);
  const StreamPtr conn = *sudoku::RecordConn::New(in.wire, "none", key, key);
  const Result<sudoku::ServerSession> session = sudoku::ReadServerSession(*conn);
  if (!session) return;
  if (session->type == sudoku::SessionType::kUoT) {
    const PacketStreamPtr packets = sudoku::NewUoTServerConn(conn);
    while (packets->ReadPacket()) continue;
  } else if (session->type == sudoku::SessionType::kMux) {
    const auto mux = sudoku::MuxSession::NewServer(conn);
    while (const Result<StreamPtr> stream = mux->AcceptStream()) Drain(*stream);
  }
}

void Records(const FuzzInput& in) {
  const Bytes key(32, 2);
  Drain(*sudoku::RecordConn::New(in.wire, in.choice & 8 ? "aes-128-gcm" : "chacha20-poly1305", key,
                                 key));
}

void Grids(const FuzzInput& in) {
  Drain(std::make_shared<sudoku::SudokuConn>(in.wire, Table(), 0, 0, true));
  Drain(std::make_shared<sudoku::PackedConn>(std::make_shared<ScriptedStream>(in.bytes),
                                             sudoku::OppositeOf(Table()), 0, 0));
}

void Handshake(const FuzzInput& in) {
  sudoku::ProtocolConfig config;
  config.key = "fuzz";
  config.aead_method = "none";
  config.tables = {Table(), CustomTable()};
  Bytes replay;
  if (const auto accepted = sudoku::ServerHandshake(in.wire, config, replay)) {
    Drain(accepted->conn);
  }
}

// A request to the tunnel, in each of its modes, which a stranger cannot sign: it is refused, or
// handed back with all that it sent.
void TunnelRequest(const FuzzInput& in) {
  constexpr std::string_view kModes[] = {"stream", "poll", "ws", "auto"};
  const auto server =
      sudoku::TunnelServer::New({.mode = std::string(kModes[in.choice / 5 % 4]),
                                 .key = "fuzz",
                                 .pass_through_on_reject = in.choice / 20 % 2 == 1});
  const Result<sudoku::Handled> handled = server->HandleConn(in.wire);
  if (handled && handled->conn) Drain(handled->conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Session, Records, Grids, Handshake, TunnelRequest});
}

}  // namespace kestrune::test
