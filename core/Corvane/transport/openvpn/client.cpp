/*
 * Runs one client session over a packet carrier. New builds the shared State; Handshake resets the
 * control channel, starts TLS over it and installs the first data key; then a watch task repeats
 * the TLS and key steps for each soft reset from the server. Outgoing payloads pass through
 * WriteData, which seals them under the current key, and incoming ones through ReadIP and Open,
 * which choose the key by the id in the packet. Until a key is installed both directions fail. A
 * failed renegotiation, exhausted packet ids and Close all end in CloseAll.
 */
#include "core/Corvane/transport/openvpn/client.h"

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/openvpn/control_channel.h"
#include "core/Corvane/transport/openvpn/data_channel.h"
#include "core/Corvane/transport/openvpn/key_method.h"
#include "core/Corvane/transport/openvpn/lzo.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"

namespace kestrune::openvpn {
namespace {

using namespace std::chrono_literals;

// Messages of the control channel beyond this are a server that says too much.
constexpr size_t kMaxControlMessage = 64 * 1024;
// Bounds one whole renegotiation: the soft reset, the TLS handshake and the key exchange share it.
// Running out of it closes the client, through WatchControl.
constexpr Duration kRenegotiationTimeout = 30s;
constexpr Duration kResendInterval = 1s;

// The steady clock keeps the idle times right when the wall clock is set, and a plain integer fits
// in an atomic.
int64_t Stamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Relaxed order is enough because the stamp is a lone number: no other data is published through
// it.
Duration Since(const std::atomic<int64_t>& stamp) {
  return std::chrono::nanoseconds(Stamp() - stamp.load(std::memory_order_relaxed));
}

// Picks the control channel's wrapping by which key is filled, tls-crypt-v2 first, then tls-crypt,
// then tls-auth. Prepare refuses texts that combine them, so the order matters only for a config
// filled by other means.
Result<std::shared_ptr<const ControlCryptor>> NewCryptor(const ClientConfig& config) {
  if (!config.tls_crypt_v2_key.empty() || !config.tls_crypt_v2_wrapped_key.empty()) {
    return TLSCryptV2::New(config.tls_crypt_v2_key, config.tls_crypt_v2_wrapped_key);
  }
  if (!config.tls_crypt_key.empty()) return TLSCrypt::New(config.tls_crypt_key, true);
  if (!config.tls_auth_key.empty()) {
    // The server signs with the digest of its `auth`, which ours must name.
    crypto::Hash hash = crypto::Hash::kSha1;
    const std::string& auth = config.auth;
    // The names match in the upper case that NormalizeAuth leaves. "SHA1" has no line here because
    // it is the starting value.
    if (auth == "MD5") hash = crypto::Hash::kMd5;
    if (auth == "SHA256") hash = crypto::Hash::kSha256;
    if (auth == "SHA384") hash = crypto::Hash::kSha384;
    if (auth == "SHA512") hash = crypto::Hash::kSha512;
    return TLSAuth::New(config.tls_auth_key, config.key_direction, hash);
  }
  // A null cryptor is a success, not an error: it means that none of the keys is set.
  return std::shared_ptr<const ControlCryptor>();
}

Result<tls::ClientConfig> TLSConfig(const ClientConfig& config) {
  const tls::Chain anchors = tls::ParsePemCertificates(config.ca);
  if (anchors.empty()) return Fail("parse openvpn ca certificate");
  tls::ClientConfig settings;
  // The server is whoever the authorities vouch for: its certificate names no host of ours.
  const tls::CertPool roots = tls::CertPool::Of(anchors);
  settings.insecure_skip_verify = true;
  // The pool is captured by value because the callback outlives this function: StartTLS uses the
  // same settings for the first session and for each renegotiation. The time is read inside, so a
  // later handshake is checked against the clock of that moment.
  settings.verify = [roots](const tls::Chain& chain, std::string_view) -> Status {
    if (chain.empty()) return Fail("openvpn server did not provide certificate");
    return roots.Verify(chain, "", std::chrono::system_clock::now(), tls::KeyUsage::kServer);
  };
  // With a username login both texts may be blank, and the certificate callback then stays unset.
  if (!Trim(config.cert).empty() && !Trim(config.key).empty()) {
    const tls::KeyPair pair =
        TRY(tls::KeyPair::FromPem(config.cert, config.key), "parse client certificate/key");
    settings.certificate = [pair]() -> Result<tls::KeyPair> { return pair; };
  }
  return settings;
}

}  // namespace

// The lengths must agree too: the 16 bytes of the pattern with one more behind them are data, not
// a ping.
bool IsPingPacket(ByteView payload) { return std::ranges::equal(payload, ByteView(kPingPayload)); }

std::optional<Buffer> OpenPayload(Buffer payload, bool lzo) {
  // Looked at before the framing is taken off: a bare ping starts with 0x2a, which would otherwise
  // be read as the framing byte.
  if (IsPingPacket(payload.view())) return std::nullopt;
  // An empty payload has no framing byte to take off, so it is given back as it is, as an empty
  // buffer and not as nullopt.
  if (!lzo || payload.empty()) return payload;
  Result<Buffer> unframed = Lzo1xDecompressSafe(std::move(payload));
  // A ping inside the framing is a ping still.
  if (!unframed || IsPingPacket(unframed->view())) return std::nullopt;
  return std::move(*unframed);
}

// Held by the Client and by each background task through a shared_ptr, so a task that is still
// finishing never sees it destroyed. The mutex guards the sessions, the pushed options, the cipher
// and the key slots.
struct Client::State : std::enable_shared_from_this<Client::State> {
  std::shared_ptr<const ClientConfig> config;
  tls::ClientConfig tls_config;
  std::shared_ptr<PacketMux> mux;
  std::shared_ptr<ControlChannel> control;
  // One permit: writers take turns for sealing and sending together.
  Semaphore write_permit{1};
  std::atomic<int64_t> last_send{Stamp()};
  std::atomic<int64_t> last_receive{Stamp()};
  std::atomic<int> renegotiations{0};

  mutable std::mutex mutex;
  std::shared_ptr<ControlConn> control_conn;
  tls::ConnPtr tls;
  PushReply push;
  std::string cipher;
  // By key id: the current key sends, and any may open what the server still sends with it.
  std::array<std::shared_ptr<DataChannel>, 8> data;
  uint8_t current_key = 0;
  bool closed = false;

  // Members are destroyed in reverse order, so the group goes before the mutex, the mux and the
  // channels that its tasks use.
  TaskGroup tasks;  // last

  // Hands out shared ownership, so the caller can go on encrypting without the lock even if the
  // slot is cleared meanwhile.
  std::shared_ptr<DataChannel> Current() const {
    const std::lock_guard lock(mutex);
    return data[current_key];
  }

  // Reads until the server's reset arrives and acknowledges it; packets with other opcodes are
  // passed over. A reliable carrier needs no resending, so there the read waits as long as the
  // caller's context allows.
  Status WaitServerReset(const Context& ctx) {
    int retransmits = 0;
    while (true) {
      const bool udp = !mux->reliable();
      Result<ControlPacket> packet = control->Read(udp ? ctx.WithTimeout(kResendInterval) : ctx);
      if (!packet) {
        // A deadline error may come from the one-second wait or from the caller's own limit. Only
        // while the caller's context is still live does it mean "send again".
        if (udp && packet.error().Is(kErrDeadlineExceeded) && !ctx.IsDone()) {
          TRY(control->RetransmitPending(ctx), "retransmit hard reset");
          ++retransmits;
          continue;
        }
        return Fail("read hard reset response after {} retransmits: {}", retransmits,
                    packet.error());
      }
      if (packet->opcode == Opcode::kControlHardResetServerV1) {
        return Fail("openvpn server replied with unsupported key method 1 reset");
      }
      if (packet->opcode == Opcode::kControlHardResetServerV2) return control->SendAck(ctx);
    }
  }

  // A fresh TLS session on the control channel's current key.
  Result<tls::ConnPtr> StartTLS(const Context& ctx) {
    auto conn = std::make_shared<ControlConn>(control);
    Result<tls::ConnPtr> session = tls::Client(ctx, conn, tls_config);
    // A failed handshake closes only the new stream; the previous session stays in place until the
    // caller closes the client.
    if (!session) {
      conn->Close();
      return Fail("openvpn tls handshake: {}", session.error());
    }
    // Swapped out under the lock and closed after it, so that closing never runs with the mutex
    // held. For the first session both are null.
    std::shared_ptr<ControlConn> old_conn;
    tls::ConnPtr old_session;
    {
      const std::lock_guard lock(mutex);
      old_conn = std::exchange(control_conn, conn);
      old_session = std::exchange(tls, *session);
    }
    // The old session must not speak on the new key, so its stream closes first.
    if (old_conn) old_conn->Close();
    if (old_session) old_session->Close();
    return *session;
  }

  Result<KeyMethod2Record> ReadServerKeyMethod(tls::Conn& conn) {
    // TLS delivers a stream, so the record may come in pieces: everything gathered so far is
    // parsed again after each read.
    Bytes received;
    while (true) {
      std::array<uint8_t, 4096> chunk;
      const Result<size_t> count = conn.Read(chunk);
      if (!count) return Fail("read key method 2 server record: {}", count.error());
      Append(received, ByteView(chunk).first(*count));
      Result<KeyMethod2Record> record = ParseServerKeyMethod2Record(received);
      if (record) return record;
      // Truncation only means that more bytes are needed. Any other parse error is final, since
      // further bytes would not mend it.
      if (!record.error().Is(kErrStringTruncated) &&
          !Contains(record.error().text(), "truncated")) {
        return Fail(record.error());
      }
      if (received.size() > kMaxControlMessage) return Fail("key method 2 server record too long");
    }
  }

  // Messages end with a zero byte. Only a whole one is looked at: a refusal fails at once, as does
  // a reply that does not parse; other messages are passed over. A server with more to push than
  // one message holds sends several, each but the last marked "push-continuation 2".
  Result<PushReply> ReadPushReply(tls::Conn& conn) {
    Bytes received;
    std::string options;
    while (true) {
      const auto end = std::ranges::find(received, uint8_t{0});
      if (end != received.end()) {
        const std::string message(received.begin(), end);
        // The zero goes with its message. What is left may already hold the next message, so the
        // loop searches again before it reads.
        received.erase(received.begin(), end + 1);
        if (message.starts_with("PUSH_REPLY")) {
          // Later parts lose their prefix, so "PUSH_REPLY,a,push-continuation 2" and
          // "PUSH_REPLY,b" join to "PUSH_REPLY,a,push-continuation 2,b".
          options += options.empty() ? message : message.substr(std::strlen("PUSH_REPLY"));
          if (options.size() > kMaxControlMessage) return Fail("openvpn push reply too long");
          // Splits this message, not the joined options: those keep the marker of an earlier part,
          // and the last part would then look unfinished.
          const std::vector<std::string_view> parts = SplitPushOptions(message);
          if (std::ranges::find(parts, "push-continuation 2") != parts.end()) continue;
          return ParsePushReply(options);
        }
        if (message.starts_with("AUTH_FAILED")) {
          return Fail("openvpn server refused authentication: {}", message);
        }
        continue;
      }
      if (received.size() > kMaxControlMessage) return Fail("openvpn push reply too long");
      std::array<uint8_t, 4096> chunk;
      const Result<size_t> count = conn.Read(chunk);
      if (!count) return Fail("read push reply: {}", count.error());
      Append(received, ByteView(chunk).first(*count));
    }
  }

  Status DoKeyExchange(const Context& ctx, tls::Conn& conn, bool initial) {
    const ClientConfig& c = *config;
    // The first of the preferred ciphers goes into the options string; `cipher` stands in for an
    // empty list.
    const std::string offered =
        c.data_ciphers.empty() ? c.cipher : NormalizeCipher(c.data_ciphers.front());
    const KeyMethod2Record ours = TRY(NewClientKeyMethod2Record(
        InstallScriptOptionsString(c.proto, offered, c.auth, c.comp_lzo),
        InstallScriptPeerInfo(offered, c.data_ciphers, c.comp_lzo, c.peer_info),
        std::string(Trim(c.username)), c.password));
    // Reads and writes on the TLS session take no context of their own, so the exchange runs as a
    // callback under this call, which is given the context.
    return SetupContextForConn(ctx, conn, [&]() -> Status {
      TRY(conn.Write(ours.MarshalClient()), "write key method 2 client record");
      const KeyMethod2Record theirs = TRY(ReadServerKeyMethod(conn));
      // The cipher is not known before the push reply, so keys are derived at 32 bytes, the
      // longest that CipherKeyLength gives, and cut below. AES-128-GCM keeps the first 16.
      KeyMaterial material = TRY(DeriveClientKeyMaterial(32, ours.client, theirs.server,
                                                         control->local(), control->remote()),
                                 "derive data channel keys");
      PushReply reply;
      std::string chosen;
      // Options are pushed once, in the first exchange. A renegotiation takes the stored reply and
      // cipher, so peer id and cipher stay as they were.
      if (initial) {
        // The length is given because the closing zero is part of the message: 12 letters and the
        // zero make 13.
        TRY(conn.Write(AsBytes(std::string_view("PUSH_REQUEST\0", 13))), "write push request");
        reply = TRY(ReadPushReply(conn));
        chosen = TRY(c.NegotiateCipher(reply.data_ciphers, reply.cipher), "negotiate data cipher");
      } else {
        const std::lock_guard lock(mutex);
        reply = push;
        chosen = cipher;
      }
      const size_t length = CipherKeyLength(chosen);
      material.send_cipher_key.resize(length);
      material.recv_cipher_key.resize(length);
      const uint8_t key_id = control->key_id();
      std::shared_ptr<DataChannel> channel =
          TRY(DataChannel::New(material, chosen, c.auth, reply.peer_id, key_id));
      // Weak, so that the timer which retires the key does not itself keep it alive.
      std::weak_ptr<DataChannel> replaced;
      const uint8_t replaced_id = current_key;
      {
        const std::lock_guard lock(mutex);
        push = std::move(reply);
        cipher = chosen;
        // The server may still send with the key that this one replaces, and never with an older.
        for (size_t id = 0; id < data.size(); ++id) {
          if (id != key_id && id != current_key) data[id].reset();
        }
        if (replaced_id != key_id) replaced = data[replaced_id];
        data[key_id] = std::move(channel);
        current_key = key_id;
      }
      // In the first exchange the old slot is empty, so the pointer counts as expired and no timer
      // starts.
      if (!replaced.expired()) RetireAfterTransition(replaced_id, std::move(replaced));
      last_send = Stamp();
      last_receive = Stamp();
      return {};
    });
  }

  // The server sends with the key that a new one replaces for its transition window at most.
  void RetireAfterTransition(uint8_t key_id, std::weak_ptr<DataChannel> key) {
    tasks.Spawn([state = shared_from_this(), key_id, key = std::move(key)] {
      // A cancelled sleep means that the client is closing, and the slot is left alone.
      if (!Sleep(state->tasks.context(), state->config->transition_window)) return;
      const std::lock_guard lock(state->mutex);
      // The slot may have been given to a newer key with the same id during the wait. Clearing it
      // only when it still holds the same channel spares that one.
      const std::shared_ptr<DataChannel> held = key.lock();
      if (held != nullptr && state->data[key_id] == held) state->data[key_id].reset();
    });
  }

  Status Renegotiate(uint8_t key_id) {
    const Context ctx = tasks.context().WithTimeout(kRenegotiationTimeout);
    // Goes first, because the TLS session that follows has to run on the new key id.
    TRY(control->SendSoftReset(ctx, key_id), "send soft reset");
    const tls::ConnPtr session = TRY(StartTLS(ctx), "tls renegotiation");
    TRY(DoKeyExchange(ctx, *session, false), "rekey exchange");
    ++renegotiations;
    return {};
  }

  void WatchControl() {
    while (true) {
      // Handles one reset at a time: the next is waited for only after the current renegotiation
      // has ended.
      const Result<uint8_t> key_id = control->WaitForSoftReset(tasks.context());
      Status renegotiated = key_id ? Renegotiate(*key_id) : Status(Fail(key_id.error()));
      if (!renegotiated) {
        // CloseAll cancels this context, so an ordinary close ends the watch without a warning.
        if (!tasks.context().IsDone()) log::Warnln("[OpenVPN] {}", renegotiated.error());
        break;
      }
    }
    CloseAll();
  }

  // Over UDP a lost control packet is sent again until the server acknowledges it.
  void Resend() {
    while (Sleep(tasks.context(), kResendInterval)) {
      if (!control->RetransmitPending(tasks.context(), kResendInterval)) break;
    }
  }

  Status WriteData(const Context& ctx, std::span<const ByteView> payloads) {
    // Outside the lambda, so a failed acquire returns without releasing a permit it never had.
    TRY(write_permit.Acquire(ctx));
    // The lambda catches every early return, TRY's included, so the permit is always given back
    // below.
    Status written = [&]() -> Status {
      const std::shared_ptr<DataChannel> channel = Current();
      if (channel == nullptr) return Fail("openvpn data channel is not ready");
      // The server takes every payload apart by its framing byte, pings too.
      const uint8_t frame[1] = {kNotCompressed};
      std::vector<Buffer> sealed;
      sealed.reserve(payloads.size());
      for (const ByteView payload : payloads) {
        // With framing on, the byte is sealed in front of the payload, so 100 bytes are encrypted
        // as 101.
        Result<Buffer> packet =
            config->UsesLzo() ? channel->Encrypt({frame, payload}) : channel->Encrypt({payload});
        if (!packet) {
          // A key without packet ids can seal nothing more, so the whole client closes. Packets of
          // this batch that are already sealed are not sent.
          if (packet.error().Is(kErrPacketIdExhausted)) CloseAll();
          return Fail(packet.error());
        }
        sealed.push_back(std::move(*packet));
      }
      // The views point into `sealed`, which has to live until the write returns.
      std::vector<ByteView> views(sealed.begin(), sealed.end());
      TRY(mux->WritePackets(ctx, views));
      last_send = Stamp();
      return {};
    }();
    write_permit.Release();
    return written;
  }

  // The IP packet in a data packet, if it holds one.
  std::optional<Buffer> Open(Buffer packet) {
    std::shared_ptr<DataChannel> channel;
    {
      // Only the slot lookup is locked; decryption works on the shared pointer. An empty slot,
      // such as that of a retired key, drops the packet.
      const std::lock_guard lock(mutex);
      channel = data[KeyIdOf(packet.data()[0])];
    }
    if (channel == nullptr) return std::nullopt;
    Result<Buffer> payload = channel->Decrypt(std::move(packet));
    if (!payload) return std::nullopt;
    // Stamped once the packet decrypts and before pings are sorted out, so a ping counts as a sign
    // of life and a packet that fails to decrypt does not.
    last_receive = Stamp();
    return OpenPayload(std::move(*payload), config->UsesLzo());
  }

  Result<size_t> ReadIP(const Context& ctx, std::span<Buffer> packets) {
    {
      const std::lock_guard lock(mutex);
      if (data[current_key] == nullptr) return Fail("openvpn data channel is not ready");
    }
    while (true) {
      std::optional<Buffer> first = Open(TRY(mux->ReadDataPacket(ctx)));
      if (!first) continue;
      // The span must have room for at least one packet.
      packets[0] = std::move(*first);
      size_t count = 1;
      // Only the first packet is waited for. If a ping and two IP packets are queued behind it and
      // the span holds four, the ping is skipped and three are returned.
      while (count < packets.size()) {
        std::optional<Buffer> queued = mux->TryReadDataPacket();
        if (!queued) break;
        if (std::optional<Buffer> ip = Open(std::move(*queued))) packets[count++] = std::move(*ip);
      }
      return count;
    }
  }

  // Reached from Close, the destructor, the watch task and a failing write, so it may run more
  // than once. It cancels the tasks without waiting for them here, since the caller can be one of
  // them.
  void CloseAll() {
    std::shared_ptr<ControlConn> conn;
    tls::ConnPtr session;
    {
      const std::lock_guard lock(mutex);
      closed = true;
      conn = control_conn;
      session = tls;
    }
    tasks.Cancel();
    if (conn) conn->Close();
    if (session) session->Close();
    mux->Close();
  }
};

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> config,
                                            PacketIOPtr io) {
  if (config == nullptr) return Fail("nil openvpn client config");
  if (io == nullptr) return Fail("nil openvpn packet io");
  const std::shared_ptr<const ControlCryptor> crypt = TRY(NewCryptor(*config));
  const SessionId local = TRY(NewSessionId());
  auto state = std::make_shared<State>();
  // Has to come before the next line, which moves the config away.
  state->tls_config = TRY(TLSConfig(*config));
  state->config = std::move(config);
  state->mux = std::make_shared<PacketMux>(std::move(io), state->tasks);
  state->control = std::make_shared<ControlChannel>(state->mux, crypt, local);
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

// The background tasks own the State as well, so dropping the Client alone would not stop them.
Client::~Client() { Close(); }

Result<PushReply> Client::Handshake(const Context& ctx) {
  State& s = *state_;
  TRY(s.control->SendReset(ctx), "send hard reset");
  TRY(s.WaitServerReset(ctx));
  // Starts only now because WaitServerReset does its own resending; from here on the TLS packets
  // need it.
  if (!s.mux->reliable()) s.tasks.Spawn([state = state_] { state->Resend(); });
  const tls::ConnPtr session = TRY(s.StartTLS(ctx));
  TRY(s.DoKeyExchange(ctx, *session, true));
  // Starts last: a renegotiation reuses the options and the cipher that the first exchange stores.
  s.tasks.Spawn([state = state_] { state->WatchControl(); });
  const std::lock_guard lock(s.mutex);
  return s.push;
}

Status Client::WriteIPPacket(const Context& ctx, ByteView packet) {
  return state_->WriteData(ctx, std::span(&packet, 1));
}

Status Client::WriteIPPackets(const Context& ctx, std::span<const ByteView> packets) {
  return state_->WriteData(ctx, packets);
}

// Takes the same path as IP packets, so a ping is framed and sealed like them and also resets
// SinceSend.
Status Client::WritePing(const Context& ctx) {
  const ByteView ping = kPingPayload;
  return state_->WriteData(ctx, std::span(&ping, 1));
}

Result<Buffer> Client::ReadIPPacket(const Context& ctx) {
  Buffer packet;
  TRY(state_->ReadIP(ctx, std::span(&packet, 1)));
  return packet;
}

Result<size_t> Client::ReadIPPackets(const Context& ctx, std::span<Buffer> packets) {
  return state_->ReadIP(ctx, packets);
}

Duration Client::SinceSend() const { return Since(state_->last_send); }
Duration Client::SinceReceive() const { return Since(state_->last_receive); }

// Empty until the first key exchange has stored its choice.
std::string Client::negotiated_cipher() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cipher;
}

int Client::renegotiations() const { return state_->renegotiations; }

// None before the first exchange, then one, and two while a replaced key waits out its transition
// window.
int Client::held_keys() const {
  const std::lock_guard lock(state_->mutex);
  return static_cast<int>(
      std::ranges::count_if(state_->data, [](const auto& key) { return key != nullptr; }));
}

void Client::Close() { state_->CloseAll(); }

}  // namespace kestrune::openvpn
