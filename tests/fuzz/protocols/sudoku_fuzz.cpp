// What a stranger can send to a Sudoku server: to the HTTP tunnel in front of it, to the handshake,
// to each of its layers, to the request, the datagrams and the multiplexer that follow it. Two more
// parts play those who hold the key: a client whose requests to the tunnel the part signs, as ours
// do, and the server that answers our client's tunnel.
#include "base/text.h"
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/multiplex/session.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/conn.h"
#include "core/Corvane/transport/sudoku/uot.h"
#include "core/runtime/task_group.h"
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

constexpr std::string_view kTunnelModes[] = {"stream", "poll", "ws", "auto"};

// A request to the tunnel, in each of its modes, which a stranger cannot sign: it is refused, or
// handed back with all that it sent.
void TunnelRequest(const FuzzInput& in) {
  const auto server =
      sudoku::TunnelServer::New({.mode = std::string(kTunnelModes[in.choice / 5 % 4]),
                                 .key = "fuzz",
                                 .pass_through_on_reject = in.choice / 20 % 2 == 1});
  const Result<sudoku::Handled> handled = server->HandleConn(in.wire);
  if (handled && handled->conn) Drain(handled->conn);
}

// The request with a header of the token that signs it, for the mode that it names, or "stream",
// as a client that holds the key signs it. "SESSION" in it stands for the session that the server
// opened last.
std::string Signed(std::string request, const sudoku::TunnelAuth& auth,
                   const std::string& session) {
  for (size_t at; !session.empty() && (at = request.find("SESSION")) != std::string::npos;) {
    request.replace(at, 7, session);
  }
  const size_t line_end = request.find("\r\n");
  const std::vector<std::string_view> line =
      Fields(std::string_view(request).substr(0, line_end), " ");
  if (line_end == std::string::npos || line.size() < 2) return request;
  std::string mode = "stream";
  if (const size_t at = ToLower(request).find("\r\nx-sudoku-tunnel:"); at != std::string::npos) {
    const size_t start = at + 18;
    mode =
        ToLower(Trim(std::string_view(request).substr(start, request.find('\r', start) - start)));
  }
  const std::string_view path = Cut(line[1], "?").before;
  const std::string token = auth.Token(mode, line[0], path, sudoku::UnixSeconds());
  request.insert(line_end + 2, "Authorization: Bearer " + token + "\r\n");
  return request;
}

// Requests of a client that holds the key, each on a connection of its own after a 16-bit length,
// signed as it would sign them, to a server in the mode that the choice picks; whatever a session
// that opens carries up is read, and it is sent a few bytes down.
void SignedTunnelRequests(const FuzzInput& in) {
  const auto server =
      sudoku::TunnelServer::New({.mode = std::string(kTunnelModes[in.choice / 5 % 4]),
                                 .key = "fuzz",
                                 .pull_timeout = std::chrono::milliseconds(20),
                                 .push_timeout = std::chrono::milliseconds(50),
                                 .write_timeout = std::chrono::milliseconds(50),
                                 .session_ttl = std::chrono::seconds(1)});
  const sudoku::TunnelAuth auth = *sudoku::TunnelAuth::New("fuzz");
  std::string session;
  std::vector<StreamPtr> tunnels;
  TaskGroup readers;
  ByteReader reader(in.bytes);
  while (const Result<ByteView> request = reader.Prefixed(2)) {
    const auto conn = std::make_shared<ScriptedStream>(
        AsBytes(Signed(std::string(AsText(*request)), auth, session)));
    const Result<sudoku::Handled> handled = server->HandleConn(conn);
    const std::string_view answer = AsText(conn->written());
    if (const size_t body = answer.find("\r\n\r\n"); body != std::string_view::npos) {
      if (auto opened = sudoku::ParseAuthorizeResponse(answer.substr(body + 4))) {
        session = opened->token;
      }
    }
    if (!handled || !handled->conn) continue;
    tunnels.push_back(handled->conn);
    // The session's pipe holds nothing: each way waits for the other end.
    readers.Spawn([tunnel = handled->conn] { Drain(tunnel); });
    readers.Spawn([tunnel = handled->conn] { (void)tunnel->Write(AsBytes("down")); });
  }
  for (const StreamPtr& tunnel : tunnels) tunnel->Close();
  readers.Wait();
}

// What the server answers our client's tunnel in the mode that the choice picks: each connection
// that the client dials is given the next answer after its 16-bit length, and none are left once
// all are given. The client sends a few bytes up and reads what comes down.
void TunnelAnswers(const FuzzInput& in) {
  // The client's tasks may still dial, to tell the server of its end, once the tunnel is closed.
  struct Answers {
    explicit Answers(ByteView given) : left(given) {}
    std::mutex mutex;
    ByteReader left;
  };
  const auto answers = std::make_shared<Answers>(in.bytes);
  sudoku::TunnelDialOptions options{
      .mode = std::string(kTunnelModes[in.choice / 5 % 4]),
      .auth_key = in.choice / 20 % 2 == 1 ? "fuzz" : "",
      .dial = [answers](const Context&, const NetAddr&) -> Result<StreamPtr> {
        const std::lock_guard lock(answers->mutex);
        return std::make_shared<ScriptedStream>(TRY(answers->left.Prefixed(2)));
      },
      .head_timeout = std::chrono::milliseconds(200)};
  const Context ctx = Context().WithTimeout(std::chrono::seconds(2));
  const Result<StreamPtr> tunnel = sudoku::TunnelClient::DialOnce(ctx, "192.0.2.1:80", options);
  if (!tunnel) return;
  (void)(*tunnel)->Write(AsBytes("up"));
  (*tunnel)->SetReadDeadline(After(std::chrono::milliseconds(500)));
  Drain(*tunnel);
  (*tunnel)->Close();
}

// The tunnel's parts, by what the choice holds above the mode and the refusal.
void Tunnel(const FuzzInput& in) {
  constexpr void (*kParts[])(const FuzzInput&) = {TunnelRequest, SignedTunnelRequests,
                                                  TunnelAnswers};
  kParts[in.choice / 40 % 3](in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Session, Records, Grids, Handshake, Tunnel});
}

}  // namespace kestrune::test
