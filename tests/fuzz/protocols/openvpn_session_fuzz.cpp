// What an OpenVPN server sends our client inside the control channel's TLS, which no input could
// reach through the handshake: a server of the part's, in memory and over a reliable carrier,
// answers the client's hard reset and shakes hands on TLS with a certificate that the client's
// authority issued, and then sends what the input says. The input is the server's key method
// record, after a 16-bit length, which goes once the client's has come, and then the messages that
// go once the client has asked for its options: the pushed options, refusals, and anything else.
#include <deque>

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/openvpn/client.h"
#include "core/Corvane/transport/openvpn/packet.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/server.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

// A reliable carrier in memory between the client, at 0, and the server, at 1.
struct Link {
  std::mutex mutex;
  Condition changed;  // under `mutex`
  std::deque<Buffer> to[2];
  bool closed = false;

  void Close() {
    const std::lock_guard lock(mutex);
    closed = true;
    changed.NotifyAll();
  }
};

class End final : public openvpn::PacketIO {
 public:
  End(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

  Result<Buffer> ReadPacket() override {
    std::unique_lock lock(link_->mutex);
    const Status ready = link_->changed.Wait(lock, Context().WithDeadline(deadline_), [&] {
      return link_->closed || !link_->to[side_].empty();
    });
    if (!ready) return Fail(ready.error());
    if (link_->to[side_].empty()) return Fail(kErrClosed);
    Buffer packet = std::move(link_->to[side_].front());
    link_->to[side_].pop_front();
    return packet;
  }
  Status WritePacket(const Context&, ByteView packet) override {
    const std::lock_guard lock(link_->mutex);
    if (link_->closed) return Fail(kErrClosed);
    link_->to[1 - side_].push_back(Buffer::CopyOf(packet));
    link_->changed.NotifyAll();
    return {};
  }
  void Close() override { link_->Close(); }
  NetAddr LocalAddr() const override { return {}; }
  bool reliable() const override { return true; }
  void SetReadDeadline(TimePoint deadline) { deadline_ = deadline; }

 private:
  const std::shared_ptr<Link> link_;
  const int side_;
  std::atomic<TimePoint> deadline_ = kNoDeadline;
};

const TestAuthority& Authority() {
  static const auto* const authority = new TestAuthority();
  return *authority;
}

std::shared_ptr<const openvpn::ClientConfig> ClientConfig() {
  static const auto config = [] {
    auto made = std::make_shared<openvpn::ClientConfig>();
    made->remote_host = "192.0.2.1";
    made->remote_port = 1194;
    made->proto = "tcp";
    made->cipher = "AES-256-GCM";
    made->auth = "SHA256";
    made->ca = Authority().pem();
    made->data_ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
    made->username = "user";
    made->password = "pass";
    if (!made->Prepare()) std::abort();
    return made;
  }();
  return config;
}

// Reads from the client until `done` says that what has come is enough.
bool ReadUntil(Stream& conn, Bytes& received, const std::function<bool(ByteView)>& done) {
  std::array<uint8_t, 4096> chunk;
  while (!done(received)) {
    const Result<size_t> read = conn.Read(chunk);
    if (!read) return false;
    Append(received, ByteView(chunk).first(*read));
  }
  return true;
}

// The server's end of the control channel, as the stream that its TLS runs on: it answers the
// client's hard reset, acknowledges each message at once, and numbers its own, which a reliable
// carrier never loses. One task reads and writes.
class ServerControl final : public PeerEnd<Stream> {
 public:
  explicit ServerControl(std::shared_ptr<Link> link) : io_(std::move(link), 1) {}

  Result<size_t> Read(MutableBytes buffer) override {
    while (received_.empty()) {
      const Buffer raw = TRY(io_.ReadPacket());
      const Result<openvpn::DecodedControl> decoded =
          openvpn::DecodeControlPacket(nullptr, raw.view());
      if (!decoded) continue;
      const openvpn::ControlPacket& packet = decoded->packet;
      client_ = packet.local_session;
      if (!openvpn::HasMessageId(packet.opcode)) continue;
      if (packet.opcode == openvpn::Opcode::kControlHardResetClientV2) {
        TRY(Send(openvpn::Opcode::kControlHardResetServerV2, {}, {packet.message_id}));
      } else {
        TRY(Send(openvpn::Opcode::kAckV1, {}, {packet.message_id}));
      }
      if (packet.opcode == openvpn::Opcode::kControlV1) Append(received_, packet.payload);
    }
    const size_t taken = std::min(buffer.size(), received_.size());
    CopyBytes(buffer, ByteView(received_).first(taken));
    received_.erase(received_.begin(), received_.begin() + taken);
    return taken;
  }

  Status Write(ByteView bytes) override {
    for (ByteReader reader(bytes); !reader.empty();) {
      TRY(Send(openvpn::Opcode::kControlV1,
               reader.Take(std::min<size_t>(1100, reader.remaining())).value(), {}));
    }
    return {};
  }

  void Close() override { io_.Close(); }
  void SetReadDeadline(TimePoint deadline) override { io_.SetReadDeadline(deadline); }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  Status Send(openvpn::Opcode opcode, ByteView payload, std::vector<uint32_t> acks) {
    openvpn::ControlPacket packet{.opcode = opcode,
                                  .local_session = {2, 2, 2, 2, 2, 2, 2, 2},
                                  .ack_ids = std::move(acks),
                                  .ack_remote_session = client_,
                                  .payload = ToBytes(payload)};
    if (opcode != openvpn::Opcode::kAckV1) packet.message_id = next_message_++;
    return io_.WritePacket({}, TRY(packet.Encode(nullptr, 0, 0)));
  }

  End io_;
  openvpn::SessionId client_{};
  uint32_t next_message_ = 0;
  Bytes received_;
};

// The server's end of a session, on the carrier's side 1.
void Serve(const Context& ctx, const std::shared_ptr<Link>& link, ByteView input) {
  static const tls::ServerConfig tls = Authority().ServerConfig({"localhost"});
  const Result<tls::ConnPtr> session = tls::Server(ctx, std::make_shared<ServerControl>(link), tls);
  if (!session) return;
  ByteReader reader(input);
  const ByteView record = reader.Prefixed(2).value_or(ByteView());
  Bytes received;
  // The client writes its record whole, which the first read gives, or the start of it.
  const auto begun = [](ByteView bytes) { return !bytes.empty(); };
  if (!ReadUntil(**session, received, begun) || !(*session)->Write(record)) return;
  // A client that waits for the rest of a record cut short asks for nothing: the server closes.
  (*session)->SetReadDeadline(After(std::chrono::milliseconds(100)));
  const auto asked = [](ByteView bytes) { return Contains(AsText(bytes), "PUSH_REQUEST"); };
  if (!ReadUntil(**session, received, asked) || !(*session)->Write(reader.rest())) {
    return (*session)->Close();
  }
  // The input has said all that the server sends: a client that waits for more reads the end.
  (void)(*session)->CloseWrite();
  (*session)->SetReadDeadline(kNoDeadline);
  Drain(*session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  const TasksSettle settle;
  const Context ctx = Context().WithTimeout(std::chrono::seconds(2));
  const auto link = std::make_shared<Link>();
  TaskGroup tasks;
  tasks.Spawn([&] { Serve(ctx, link, ByteView(data, size)); });
  if (const auto client = openvpn::Client::New(ClientConfig(), std::make_shared<End>(link, 0))) {
    if ((*client)->Handshake(ctx)) {
      (void)(*client)->WritePing(ctx);
      (void)(*client)->ReadIPPacket(Context().WithTimeout(std::chrono::milliseconds(5)));
    }
    (*client)->Close();
  }
  link->Close();
  tasks.Wait();
  return 0;
}

}  // namespace kestrune::test
