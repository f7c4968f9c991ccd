/*
 * Runs the client's side of an SSH connection over a stream and opens TCP tunnels through it as
 * channels that are streams themselves. Handshake first drives the carrier from the caller's own
 * task: versions, key exchange, then authentication. Run then hands the carrier to two tasks, one
 * that decrypts and dispatches packets and one that writes out what has been sealed. Senders seal
 * packets into a shared outbox under the session's mutex, so the order of sealing is the order of
 * sequence numbers and of the wire. Whoever waits for a change of state waits on one condition,
 * which is notified when a channel, the keys or the connection moves on.
 */
#include "core/wire/ssh/client.h"

#include <openssl/bn.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "core/runtime/pipe_deadline.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/ssh/keys.h"
#include "core/wire/ssh/packet.h"
#include "platform/random.h"

namespace kestrune::ssh {
namespace {

constexpr std::string_view kDefaultVersion = "SSH-2.0-Kestrune";
// These two stand among the key exchange methods but name none: each side uses its own to say that
// it keeps the strict rules. They are left out of kKexAlgorithms so that Choose can't pick them.
constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
// Diffie-Hellman in the 2048-bit group is for servers that have no curve25519, SHA-1's last.
const std::vector<std::string> kKexAlgorithms = {
    "curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1"};
// In order of preference, as are the other lists, since Choose takes the first of ours that the
// server has. Used when the config names none.
const std::vector<std::string> kHostKeyAlgorithms = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                                     "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                                     "rsa-sha2-512",        "rsa-sha2-256"};
// AES-GCM first: where the processor has AES instructions, as desktops do, it costs the least.
// AES-CTR with a MAC is for servers that have none of the others.
const std::vector<std::string> kCiphers = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                                           "chacha20-poly1305@openssh.com", "aes128-ctr",
                                           "aes256-ctr"};
const std::vector<std::string> kMacs = {"hmac-sha2-256-etm@openssh.com",
                                        "hmac-sha2-512-etm@openssh.com",
                                        "hmac-sha2-256",
                                        "hmac-sha2-512",
                                        "hmac-sha1-etm@openssh.com",
                                        "hmac-sha1"};

// The carrier is read this much at a time, into room for a packet of the largest size as well:
// its length, the packet and the longest MAC.
constexpr size_t kReadSize = 256 << 10;
constexpr size_t kInboxSize = kReadSize + 4 + kMaxPacketSize + 64;
// Lines that a server may send before its version, in all.
constexpr size_t kMaxPreamble = 64 << 10;
// Beyond this, channels' writers wait for the carrier to take their packets.
constexpr size_t kOutboxLimit = 1 << 20;
// What a channel lets the server send before it is read, and the largest data packet it takes.
constexpr uint32_t kChannelWindow = 4 << 20;
// Also the cap on our own data packets, whatever larger size the server allows.
constexpr uint32_t kChannelMaxPacket = 32 << 10;
// Re-keyed after this long at the latest.
constexpr Duration kRekeyTime = std::chrono::hours(1);
// How long a server that was asked whether it is still there has to send anything at all, while
// the carrier takes nothing more of ours either.
constexpr Duration kProbeTimeout = std::chrono::seconds(10);

// The pieces of a message, written in SSH's encodings.
class MessageWriter {
 public:
  explicit MessageWriter(uint8_t type) { writer_.U8(type); }
  MessageWriter& U8(uint8_t value) {
    writer_.U8(value);
    return *this;
  }
  MessageWriter& Bool(bool value) { return U8(value ? 1 : 0); }
  MessageWriter& U32(uint32_t value) {
    writer_.U32(value);
    return *this;
  }
  // Without a length in front, for fields of a fixed size such as KEXINIT's cookie.
  MessageWriter& Raw(ByteView bytes) {
    writer_.Put(bytes);
    return *this;
  }
  // A four-byte big-endian length, then the bytes: "none" becomes 00 00 00 04 6e 6f 6e 65.
  MessageWriter& String(ByteView bytes) {
    writer_.Prefixed(4, bytes);
    return *this;
  }
  MessageWriter& String(std::string_view text) { return String(AsBytes(text)); }
  MessageWriter& Mpint(ByteView number);
  MessageWriter& NameList(const std::vector<std::string>& names) {
    return String(Join(names, ","));
  }
  ByteView view() const { return writer_.view(); }
  Bytes Take() { return writer_.Take(); }

 private:
  ByteWriter writer_;
};

// Takes a message apart in the order of its fields. The views that it gives point into the
// message, which for a packet lies in the session's inbox, so what has to outlast the packet's
// handling must be copied.
class MessageReader {
 public:
  explicit MessageReader(ByteView bytes) : reader_(bytes) {}
  Result<uint8_t> U8() { return Wrap(reader_.U8()); }
  Result<bool> Bool() { return TRY(U8()) != 0; }
  Result<uint32_t> U32() { return Wrap(reader_.U32()); }
  Result<ByteView> String() { return Wrap(reader_.Prefixed(4)); }
  Result<std::string_view> Text() { return AsText(TRY(String())); }
  Result<std::vector<std::string_view>> NameList() {
    const std::string_view text = TRY(Text());
    // An empty text is a list of no names, not of one empty name.
    if (text.empty()) return std::vector<std::string_view>();
    return Split(text, ",");
  }
  Result<ByteView> Take(size_t count) { return Wrap(reader_.Take(count)); }

 private:
  // Puts one SSH error in place of the byte reader's own, so that a message cut short reads the
  // same wherever it breaks.
  template <typename T>
  static Result<T> Wrap(Result<T> value) {
    if (!value) return Fail("ssh: a malformed message");
    return value;
  }
  ByteReader reader_;
};

// An unsigned big-endian number in SSH's mpint form.
void PutMpint(ByteWriter& writer, ByteView number) {
  while (!number.empty() && number[0] == 0) number = number.subspan(1);
  // An mpint is signed, so a number whose top bit is set gets a zero byte in front: 00 80 is
  // stripped to 80 and written as length 2, 00 80. Zero has no bytes left and is written as length
  // 0.
  const bool high = !number.empty() && (number[0] & 0x80) != 0;
  writer.U32(uint32_t(number.size() + (high ? 1 : 0)));
  if (high) writer.U8(0);
  writer.Put(number);
}

MessageWriter& MessageWriter::Mpint(ByteView number) {
  PutMpint(writer_, number);
  return *this;
}

using OwnedNumber = crypto::Owned<BIGNUM, BN_clear_free>;

OwnedNumber ToNumber(ByteView bytes) {
  return OwnedNumber(crypto::MustHave(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr)));
}

// Big-endian without leading zeros, so zero gives no bytes at all.
Bytes NumberBytes(const BIGNUM& number) {
  Bytes bytes(size_t(BN_num_bytes(&number)));
  BN_bn2bin(&number, bytes.data());
  return bytes;
}

// Our half of a key exchange by one method, and the secret that the server's half gives.
class Ephemeral {
 public:
  // A name that doesn't start as group 14 does is taken for curve25519, and one that doesn't end
  // in "-sha1" for SHA-256. A method of another kind added to kKexAlgorithms needs a case of its
  // own here.
  explicit Ephemeral(std::string_view method)
      : diffie_hellman_(method.starts_with("diffie-hellman-group14")),
        hash_(method.ends_with("-sha1") ? crypto::Hash::kSha1 : crypto::Hash::kSha256) {
    if (!diffie_hellman_) {
      curve_private_ = crypto::RandomSecret(crypto::kCurve25519KeySize);
      ours_ = kestrune::ToBytes(crypto::X25519PublicKey(curve_private_));
      return;
    }
    const OwnedNumber generator = ToNumber(std::array<uint8_t, 1>{2});
    context_.reset(crypto::MustHave(BN_CTX_new()));
    dh_private_.reset(crypto::MustHave(BN_secure_new()));
    // An exponent of exactly 512 bits, as the top one is set.
    crypto::Must(BN_priv_rand(dh_private_.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1);
    const OwnedNumber ours(crypto::MustHave(BN_new()));
    crypto::Must(
        BN_mod_exp(ours.get(), generator.get(), dh_private_.get(), Prime(), context_.get()) == 1);
    ours_ = NumberBytes(*ours);
  }

  crypto::Hash hash() const { return hash_; }

  // As the method's messages carry it, and as the exchange hash takes it.
  void Put(MessageWriter& writer, ByteView half) const {
    diffie_hellman_ ? writer.Mpint(half) : writer.String(half);
  }
  // Must encode as the overload above does: the server hashes the halves in the form in which the
  // messages carried them, and a difference would make its signature fail.
  void Put(ByteWriter& writer, ByteView half) const {
    diffie_hellman_ ? PutMpint(writer, half) : void(writer.Prefixed(4, half));
  }
  ByteView ours() const { return ours_; }

  // The shared secret, a number's big-endian bytes.
  Result<crypto::Secret> Agree(ByteView theirs) const {
    if (!diffie_hellman_) return crypto::X25519(curve_private_, theirs);
    // An mpint with its top bit set is negative.
    if (!theirs.empty() && (theirs[0] & 0x80) != 0) return Fail("ssh: a negative public key");
    const OwnedNumber peer = ToNumber(theirs);
    const OwnedNumber limit(crypto::MustHave(BN_dup(Prime())));
    crypto::Must(BN_sub_word(limit.get(), 1) == 1);
    // Accepts 2 to p - 2. The values left out, 0, 1 and p - 1, have only 0, 1 or p - 1 as their
    // powers, so the secret would be known to anybody.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0) {
      return Fail("ssh: the server's public key is out of range");
    }
    const OwnedNumber shared(crypto::MustHave(BN_secure_new()));
    crypto::Must(BN_mod_exp(shared.get(), peer.get(), dh_private_.get(), Prime(), context_.get()) ==
                 1);
    // As long as the number itself, so a secret with leading zero bytes comes out shorter than the
    // prime's 256.
    crypto::Secret secret(size_t(BN_num_bytes(shared.get())));
    BN_bn2bin(shared.get(), secret.data());
    return secret;
  }

 private:
  // RFC 3526's 2048-bit group, whose generator is 2.
  static const BIGNUM* Prime() {
    static const BIGNUM* const prime = crypto::MustHave(BN_get_rfc3526_prime_2048(nullptr));
    return prime;
  }

  bool diffie_hellman_;
  crypto::Hash hash_;
  // Set for curve25519 alone, as context_ and dh_private_ are for Diffie-Hellman.
  crypto::Secret curve_private_;
  // The exchange's own scratch numbers, not a thread's: see platform/thread_end.h.
  crypto::Owned<BN_CTX, BN_CTX_free> context_;
  OwnedNumber dh_private_;
  Bytes ours_;
};

std::optional<std::string> Choose(const std::vector<std::string>& ours,
                                  const std::vector<std::string_view>& theirs) {
  for (const std::string& name : ours) {
    if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) return name;
  }
  return std::nullopt;
}

// Reads no further than the type at the front; the blob is kept whole, as comparisons and
// fingerprints need it.
Result<HostKey> ParseBlob(ByteView blob) {
  MessageReader reader(blob);
  const Result<std::string_view> type = reader.Text();
  if (!type) return Fail("ssh: a malformed host key");
  return HostKey{std::string(*type), Bytes(blob.begin(), blob.end())};
}

std::string_view ChannelFailureReason(uint32_t code) {
  switch (code) {
    case 1:
      return "administratively prohibited";
    case 2:
      return "connect failed";
    case 3:
      return "unknown channel type";
    case 4:
      return "resource shortage";
    default:
      return "refused";
  }
}

// One channel, shared by its stream, the session's map and the lists of channels whose data is on
// its way out. Apart from the atomics, its fields are guarded by the session's mutex.
struct ChannelState {
  enum class Phase { kOpening, kOpen, kFailed };

  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  Phase phase = Phase::kOpening;
  std::optional<Error> open_error;
  // What the server still takes, and in packets of at most this much.
  uint64_t remote_window = 0;
  uint32_t remote_max_packet = 0;
  // What the server may still send, and what has been read since the window last moved.
  uint64_t local_window = kChannelWindow;
  uint64_t consumed = 0;

  std::deque<Buffer> input;
  // Why no more input will come. The first reason stays, and what is already in input is read
  // before it is reported.
  std::optional<Error> input_end;
  bool closed = false;     // by its user
  bool abandoned = false;  // given up while opening
  bool eof_sent = false;
  bool close_sent = false;
  bool close_received = false;
  PipeDeadline read_deadline;
  PipeDeadline write_deadline;
  // The outbox that holds its latest data, and when the carrier took the last that went whole.
  std::atomic<uint64_t> batch = 0;
  std::atomic<TimePoint> sent{};
};
using ChannelStatePtr = std::shared_ptr<ChannelState>;

class Session;

// A channel's user end. It shares ownership of the session, so the mutex and conditions that it
// uses last as long as it does.
class ChannelStream final : public Stream {
 public:
  ChannelStream(std::shared_ptr<Session> session, ChannelStatePtr state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~ChannelStream() override { End(/*aborted=*/false); }

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  Status CloseWrite() override;
  // Says EOF, where it hasn't, before CLOSE; Abort says CLOSE alone, which is all that SSH has
  // to tell the server that the channel broke.
  void Close() override { End(/*aborted=*/false); }
  void Abort() override { End(/*aborted=*/true); }
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  // While some of its data waits in the outbox or in the carrier's write, when the carrier last
  // took bytes of that or of what goes before it; after, when the carrier took the last of it.
  TimePoint LastSent() override;

 private:
  void End(bool aborted);

  const std::shared_ptr<Session> session_;
  const ChannelStatePtr state_;
};

// One key exchange, from the first KEXINIT either way to the NEWKEYS of both.
struct KeyExchange {
  // Both payloads are kept to the byte, because the exchange hash covers them.
  Bytes our_init;    // our KEXINIT's payload, once sent
  Bytes their_init;  // the server's
  std::string host_key_algorithm;
  std::string cipher_out;
  std::string cipher_in;
  std::string mac_out;  // empty for a cipher with its own tag
  std::string mac_in;
  std::optional<Ephemeral> ephemeral;
  bool ignore_guess = false;  // the server's guessed packet is to be dropped
  bool newkeys_sent = false;
  // Made together with our outgoing cipher but put to use later, since the server may go on
  // sending under the old keys until its own NEWKEYS.
  std::optional<PacketCipher> next_in;  // in use from the server's NEWKEYS
};

// The tasks that Run starts hold shared pointers to the session, so it lives until End has made
// them return. Methods that take the mutex themselves must not be called with it held; Send, Seal,
// Dispatch, Probe and End, among others, expect it held.
class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(StreamPtr carrier) : carrier_(std::move(carrier)), inbox_(kInboxSize) {}

  Status Start(const ClientConfig& config) {
    client_version_ = config.version.empty() ? std::string(kDefaultVersion) : config.version;
    // With its CR LF, a version line may take 255 bytes, which leaves 253 for the text. A CR or LF
    // inside it would end the line early.
    if (!client_version_.starts_with("SSH-2.0-") || client_version_.size() > 253 ||
        client_version_.find_first_of("\r\n") != std::string::npos) {
      return Fail("ssh: not a version text: {}", client_version_);
    }
    host_key_algorithms_ =
        config.host_key_algorithms.empty() ? kHostKeyAlgorithms : config.host_key_algorithms;
    rekey_bytes_ = config.rekey_bytes;
    // Not a packet, so it goes straight to the carrier, ahead of the KEXINIT that is sealed next
    // and waits in the outbox for the first Flush.
    TRY(carrier_->Write(AsBytes(client_version_ + "\r\n")));
    {
      const std::lock_guard lock(mutex_);
      StartKeyExchange();
    }
    TRY(ReadServerVersion());
    while (true) {
      {
        const std::lock_guard lock(mutex_);
        if (ended_) return Fail(*ended_);
        // The session id comes with the server's reply, and kex_ goes with its NEWKEYS, so both
        // tell that the new keys work in both directions. Our own NEWKEYS may still be in the
        // outbox then; Authenticate's first Flush takes it along.
        if (!session_id_.empty() && !kex_) break;
      }
      // Flushed before reading, or the server might be waiting for the very packets that we hold
      // while we wait for its answer.
      TRY(Flush());
      TRY(Pump());
    }
    // OnKexReply has already checked that the server holds this key. What is left for the caller
    // is whether it is the right one, and that is settled before Authenticate sends a user name or
    // a password.
    if (config.check_host_key) TRY(config.check_host_key(TRY(ParseBlob(host_key_))));
    return {};
  }

  // Tries the key, then the password. A key that can't be parsed doesn't end the attempt: its
  // error is kept, and told if the password doesn't get in either.
  Status Authenticate(const ClientConfig& config) {
    SendNow(MessageWriter(kServiceRequest).String("ssh-userauth").view());
    TRY(Flush());
    const Bytes accepted = TRY(NextAuthMessage());
    if (accepted[0] != kServiceAccept) return Fail("ssh: the server refused to authenticate");

    const std::string& user = config.user;
    std::vector<std::string> refused;
    std::optional<Error> failure;
    if (!config.private_key.empty()) {
      Result<PrivateKey> key = PrivateKey::Parse(config.private_key, config.passphrase);
      if (!key) {
        failure = key.error();
      } else {
        // A key may sign by several algorithms, and a server that refuses one may take the next.
        for (const std::string& algorithm : key->SignatureAlgorithms()) {
          MessageWriter signed_part(kUserauthRequest);
          signed_part.String(user)
              .String("ssh-connection")
              .String("publickey")
              .Bool(true)
              .String(algorithm)
              .String(key->PublicBlob());
          // What is signed is the session id and then the request as far as it goes without the
          // signature, which is appended to the same message afterwards. The id ties the signature
          // to this connection.
          ByteWriter data;
          data.Prefixed(4, session_id_).Put(signed_part.view());
          const Bytes signature = TRY(key->Sign(algorithm, data.view()));
          signed_part.String(signature);
          SendNow(signed_part.view());
          if (TRY(AwaitAuthentication())) return {};
        }
        refused.push_back("the key");
      }
    }
    if (!config.password.empty()) {
      Bytes request = MessageWriter(kUserauthRequest)
                          .String(user)
                          .String("ssh-connection")
                          .String("password")
                          .Bool(false)
                          .String(config.password)
                          .Take();
      SendNow(request);
      // Send has sealed or copied the request by now, so this plain copy of the password can be
      // wiped.
      crypto::Wipe(request);
      if (TRY(AwaitAuthentication())) return {};
      refused.push_back("the password");
    }
    // With an unusable key and a refused password this reads "the server refused the password
    // (...)", with the key's error in the brackets.
    if (!refused.empty()) {
      return Fail("ssh: authentication failed: the server refused {}{}", Join(refused, " and "),
                  failure ? fmt::format(" ({})", failure->text()) : "");
    }
    if (failure) return Fail(*failure);
    return Fail("ssh: no way to authenticate is set");
  }

  // Reads and writes the carrier in tasks of their own from now on.
  Status Run() {
    const std::shared_ptr<Session> self = shared_from_this();
    {
      const std::lock_guard lock(mutex_);
      // Set before the tasks start: from here on Seal notifies the writer, and Dispatch drops
      // authentication messages that nobody will read.
      running_ = true;
    }
    // When the first starts and the second doesn't, Handshake's Close ends the one that runs by
    // closing the carrier under it.
    if (!tasks_.Spawn([self] { self->ReadCarrier(); }) ||
        !tasks_.Spawn([self] { self->WriteCarrier(); })) {
      return Fail(kErrOutOfMemory);
    }
    return {};
  }

  Result<StreamPtr> OpenTcp(const Context& ctx, const std::string& host, uint16_t port) override {
    std::unique_lock lock(mutex_);
    if (ended_) return Fail(*ended_);
    // Taken before the request goes out, so that a packet of whatever kind after it shows that the
    // server is alive.
    const uint64_t heard = packets_heard_;
    const auto state = std::make_shared<ChannelState>();
    while (channels_.contains(next_channel_)) ++next_channel_;
    state->local_id = next_channel_++;
    // Entered under the same lock under which the request is sealed, so the reader knows the
    // channel by the time an answer can come.
    channels_[state->local_id] = state;
    // The window told here must be what local_window starts with, as OnChannelMessage ends the
    // connection over data beyond it. The address and port at the end stand for the connection's
    // originator, which the message has to name.
    Send(MessageWriter(kChannelOpen)
             .String("direct-tcpip")
             .U32(state->local_id)
             .U32(kChannelWindow)
             .U32(kChannelMaxPacket)
             .String(host)
             .U32(port)
             .String("127.0.0.1")
             .U32(22)
             .view());
    const Status opened = progress_.Wait(
        lock, ctx, [&] { return ended_ || state->phase != ChannelState::Phase::kOpening; });
    if (!opened) {
      // Given up: a channel that the server still opens is closed as soon as it is.
      if (state->phase == ChannelState::Phase::kOpening) {
        state->abandoned = true;
        // A slow destination keeps a server from answering the channel, but not from answering
        // anything else; one that says nothing at all may be gone without a word, and its
        // connection would hold every later channel until its TCP retries ran out.
        if (packets_heard_ == heard) Probe();
      } else if (state->phase == ChannelState::Phase::kOpen) {
        // The confirmation came just as the wait was given up, and no stream will ever own this
        // channel.
        CloseChannel(*state);
      }
      return Fail(opened.error());
    }
    // Looked at before ended_, so that the server's own answer about this channel is told even if
    // the connection has ended since.
    if (state->phase == ChannelState::Phase::kFailed) return Fail(*state->open_error);
    if (ended_) return Fail(*ended_);
    return std::make_shared<ChannelStream>(shared_from_this(), state);
  }

  HostKey ServerHostKey() const override {
    const std::lock_guard lock(mutex_);
    return ParseBlob(host_key_).value_or(HostKey{});
  }

  bool IsClosed() const override {
    const std::lock_guard lock(mutex_);
    return ended_.has_value();
  }

  Error Wait() override {
    std::unique_lock lock(mutex_);
    progress_.Wait(lock, [&] { return ended_.has_value(); });
    return *ended_;
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    End(kErrClosed);
  }

 private:
  friend class ChannelStream;

  // The first line that names a version; those before it are skipped.
  Status ReadServerVersion() {
    while (true) {
      // Taken anew each time round, because ReadCarrierOnce may move the bytes.
      const ByteView held(inbox_.data() + inbox_begin_, inbox_end_ - inbox_begin_);
      const size_t newline = AsText(held).find('\n');
      if (newline != std::string_view::npos) {
        std::string_view line = AsText(held.first(newline));
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Steps over this line alone. Packets that came in the same read stay in the inbox for
        // Pump.
        inbox_begin_ += newline + 1;
        if (line.starts_with("SSH-")) {
          // A server that says 1.99 speaks 2.0 and older versions too.
          if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) {
            return Fail("ssh: the server speaks another version: {}", line);
          }
          // Kept without its line ending, the form in which the exchange hash takes it.
          server_version_ = std::string(line);
          return {};
        }
        continue;
      }
      if (inbox_end_ >= kMaxPreamble) return Fail("ssh: the server sent no version");
      TRY(ReadCarrierOnce());
    }
  }

  Status ReadCarrierOnce() {
    if (inbox_begin_ == inbox_end_) {
      // Nothing is held, so the inbox starts over without a copy.
      inbox_begin_ = inbox_end_ = 0;
    } else if (inbox_.size() - inbox_end_ < kReadSize) {
      // Moves the held bytes to the front once fewer than kReadSize are free behind them. Views
      // into the inbox, payloads among them, don't outlast this.
      std::copy(inbox_.begin() + ptrdiff_t(inbox_begin_), inbox_.begin() + ptrdiff_t(inbox_end_),
                inbox_.begin());
      inbox_end_ -= inbox_begin_;
      inbox_begin_ = 0;
    }
    const Result<size_t> count =
        carrier_->Read(MutableBytes(inbox_).subspan(inbox_end_, kReadSize));
    if (!count) {
      // End passes its reason on to the channels as their input_end, where a plain kErrEof would
      // look like an orderly end of their data.
      return Fail(count.error().Is(kErrEof) ? Error(kErrUnexpectedEof) : count.error());
    }
    inbox_end_ += *count;
    return {};
  }

  // Handles the packets that are whole, or when there are none reads the carrier once for more.
  Status Pump() {
    // An earlier read, such as the one that brought the version, may have left whole packets here.
    // Reading first could wait for bytes that the server won't send before it is answered.
    if (TRY(HandleWholePackets()) == 0) {
      TRY(ReadCarrierOnce());
      TRY(HandleWholePackets());
    }
    return {};
  }

  Result<size_t> HandleWholePackets() {
    size_t handled = 0;
    while (inbox_end_ - inbox_begin_ >= 4) {
      const MutableBytes held =
          MutableBytes(inbox_).subspan(inbox_begin_, inbox_end_ - inbox_begin_);
      const size_t size = TRY(in_cipher_.Size(held, in_sequence_));
      // An unfinished packet stays where it is, and Size is asked about it again, under the same
      // number, after the next read.
      if (held.size() < size) break;
      const MutableBytes payload = TRY(in_cipher_.Open(held.first(size), in_sequence_));
      inbox_begin_ += size;
      ++handled;
      // An UNIMPLEMENTED answer has to quote the number that the packet came under.
      const uint32_t sequence = in_sequence_++;
      // Decryption above needs no lock, as the inbox, the cipher and the count belong to the
      // reader alone, so writers can seal meanwhile.
      const std::lock_guard lock(mutex_);
      ++packets_heard_;
      received_since_kex_ += size;
      TRY(Dispatch(payload, sequence));
      if (ended_) return Fail(*ended_);
      // Checked here as well as in Seal, so that a connection that mostly receives changes its
      // keys too.
      if (!kex_ && !session_id_.empty() && NeedsRekey()) StartKeyExchange();
    }
    return handled;
  }

  // Writes what is sealed from the caller's task, for the time before Run. Afterwards WriteCarrier
  // does this, and a second writer could put packets on the wire out of their order.
  Status Flush() {
    Buffer frames;
    {
      const std::lock_guard lock(mutex_);
      frames = std::exchange(outbox_, {});
    }
    if (frames.empty()) return {};
    return carrier_->Write(frames);
  }

  // Looks through the queue before it reads, as one Pump can bring several messages: a banner,
  // which is skipped, and the answer right behind it.
  Result<Bytes> NextAuthMessage() {
    while (true) {
      {
        const std::lock_guard lock(mutex_);
        if (ended_) return Fail(*ended_);
        while (!auth_messages_.empty()) {
          Bytes message = std::move(auth_messages_.front());
          auth_messages_.pop_front();
          if (message[0] != kUserauthBanner) return message;
        }
      }
      TRY(Flush());
      TRY(Pump());
    }
  }

  // Whether the server took the last request.
  Result<bool> AwaitAuthentication() {
    TRY(Flush());
    const Bytes reply = TRY(NextAuthMessage());
    if (reply[0] == kUserauthSuccess) return true;
    // A first reply asks for a further step of the method. None is taken here, so it counts as a
    // refusal and the next way is tried.
    if (reply[0] == kUserauthFailure || reply[0] == kUserauthFirstReply) return false;
    return Fail("ssh: an unexpected answer to authentication ({})", reply[0]);
  }

  void SendNow(ByteView payload) {
    const std::lock_guard lock(mutex_);
    Send(payload);
  }

  // With the lock held. During a key exchange, what is not part of it waits for the new keys.
  void Send(ByteView payload) {
    // kex_ stays until the server's NEWKEYS, but our own new keys work from newkeys_sent on, so
    // nothing is held after that. OnKexReply sends the held messages in the order in which they
    // came.
    if (kex_ && !kex_->newkeys_sent && payload[0] >= kUserauthRequest) {
      held_.push_back(ToBytes(payload));
      return;
    }
    Seal({payload});
  }

  // Encrypts one packet, given in pieces, onto the end of the outbox, with the lock held. Unlike
  // Send it holds nothing back, so a caller with channel data must itself see to it that no key
  // exchange is in the way, as ChannelStream::Write does.
  void Seal(std::initializer_list<ByteView> payload) {
    const bool was_empty = outbox_.empty();
    // Takes the storage that WriteCarrier has handed back, so that a steady flow of packets reuses
    // two buffers.
    if (outbox_.data() == nullptr) outbox_ = std::move(spare_);
    const size_t before = outbox_.size();
    out_cipher_.Seal(outbox_, payload, out_sequence_++);
    sent_since_kex_ += outbox_.size() - before;
    // The writer sleeps only while the outbox is empty, so the first packet alone needs to wake
    // it. Before Run there is no writer to wake.
    if (was_empty && running_) sendable_.NotifyAll();
    // StartKeyExchange calls Seal again for its KEXINIT. That ends there, because kex_ is set by
    // then.
    if (!kex_ && session_id_.size() != 0 && NeedsRekey()) StartKeyExchange();
  }

  // Asked when a packet is sealed or received, so an idle connection changes its keys with the
  // first packet after the time is up.
  bool NeedsRekey() const {
    return sent_since_kex_ >= rekey_bytes_ || received_since_kex_ >= rekey_bytes_ ||
           Now() - kex_time_ >= kRekeyTime;
  }

  // Sends our KEXINIT, with the lock held.
  void StartKeyExchange() {
    // Must come before the Seal below, which would otherwise find no exchange under way and might
    // start another.
    kex_.emplace();
    MessageWriter init(kKexInit);
    init.Raw(platform::RandomArray<16>());
    std::vector<std::string> kex = kKexAlgorithms;
    // The marker counts in a connection's first KEXINIT alone, so later ones leave it out.
    if (session_id_.empty()) kex.emplace_back(kStrictClient);
    // The order is the protocol's, and OnKexInit reads the same one: key exchange, host key, then
    // ciphers, MACs, compression and languages, each for sending and for receiving. False says
    // that no guessed packet follows, and the zero is reserved.
    init.NameList(kex)
        .NameList(host_key_algorithms_)
        .NameList(kCiphers)
        .NameList(kCiphers)
        .NameList(kMacs)
        .NameList(kMacs)
        .String("none")
        .String("none")
        .String("")
        .String("")
        .Bool(false)
        .U32(0);
    kex_->our_init = init.Take();
    Seal({kex_->our_init});
  }

  Status OnKexInit(ByteView payload) {
    // The server began this exchange, so our KEXINIT goes out before its is answered. If both
    // began at once, ours is already sent and the two make one exchange.
    if (!kex_) StartKeyExchange();
    if (!kex_->their_init.empty()) return Fail("ssh: a second KEXINIT in one key exchange");
    kex_->their_init = ToBytes(payload);
    MessageReader reader(payload.subspan(1));
    TRY(reader.Take(16));
    const auto kex = TRY(reader.NameList());
    // The names are views into the payload; what is chosen from them is stored in kex_ as text of
    // its own.
    const auto host_keys = TRY(reader.NameList());
    const auto ciphers_out = TRY(reader.NameList());
    const auto ciphers_in = TRY(reader.NameList());
    const auto macs_out = TRY(reader.NameList());
    const auto macs_in = TRY(reader.NameList());
    const auto compression_out = TRY(reader.NameList());
    const auto compression_in = TRY(reader.NameList());
    TRY(reader.NameList());
    TRY(reader.NameList());
    const bool guessed = TRY(reader.Bool());

    const std::optional<std::string> kex_algorithm = Choose(kKexAlgorithms, kex);
    if (!kex_algorithm)
      return Fail("ssh: no key exchange in common with the server: {}", Join(kex, ","));
    const std::optional<std::string> host_key = Choose(host_key_algorithms_, host_keys);
    if (!host_key) {
      return Fail("ssh: no host key algorithm in common with the server: {}", Join(host_keys, ","));
    }
    const std::optional<std::string> cipher_out = Choose(kCiphers, ciphers_out);
    const std::optional<std::string> cipher_in = Choose(kCiphers, ciphers_in);
    if (!cipher_out || !cipher_in) {
      return Fail("ssh: no cipher in common with the server: {}", Join(ciphers_out, ","));
    }
    // A MAC is chosen only for a cipher that has no tag of its own.
    const auto choose_mac = [&](const std::string& cipher,
                                const std::vector<std::string_view>& macs) -> Result<std::string> {
      if (!PacketCipher::NeedsMac(cipher)) return std::string();
      std::optional<std::string> mac = Choose(kMacs, macs);
      if (!mac) return Fail("ssh: no MAC in common with the server: {}", Join(macs, ","));
      return *mac;
    };
    kex_->mac_out = TRY(choose_mac(*cipher_out, macs_out));
    kex_->mac_in = TRY(choose_mac(*cipher_in, macs_in));
    const std::vector<std::string> none = {"none"};
    if (!Choose(none, compression_out) || !Choose(none, compression_in)) {
      return Fail("ssh: the server wants compression");
    }
    // Looked for in the first exchange alone, and then in force for the whole connection. Strict
    // rules want KEXINIT to be the server's first packet, so an IGNORE or the like that came
    // earlier, harmless otherwise, now ends it.
    if (session_id_.empty() && std::find(kex.begin(), kex.end(), kStrictServer) != kex.end()) {
      strict_ = true;
      if (received_before_kex_) return Fail("ssh: the server broke its strict key exchange");
    }
    kex_->host_key_algorithm = *host_key;
    kex_->cipher_out = *cipher_out;
    kex_->cipher_in = *cipher_in;
    // A guess holds only if the server's first key exchange and first host key are the ones
    // chosen. With "ecdh-sha2-nistp256,curve25519-sha256" the guess is for the former while we
    // choose the latter, so its next key exchange packet has to be dropped.
    kex_->ignore_guess = guessed && (kex.empty() || kex[0] != *kex_algorithm || host_keys.empty() ||
                                     host_keys[0] != *host_key);
    const Ephemeral& ephemeral = kex_->ephemeral.emplace(*kex_algorithm);
    // The group 14 methods number their first message the same, so one type serves both kinds.
    MessageWriter init(kKexEcdhInit);
    ephemeral.Put(init, ephemeral.ours());
    Seal({init.view()});
    return {};
  }

  Status OnKexReply(ByteView payload) {
    // Accepts one reply, and only after the server's KEXINIT. By then ephemeral is set, since an
    // OnKexInit that fails ends the session.
    if (!kex_ || kex_->their_init.empty() || kex_->newkeys_sent) {
      return Fail("ssh: an unexpected key exchange reply");
    }
    MessageReader reader(payload.subspan(1));
    const ByteView host_key = TRY(reader.String());
    const ByteView server_public = TRY(reader.String());
    const ByteView signature = TRY(reader.String());
    const Ephemeral& ephemeral = *kex_->ephemeral;
    const crypto::Secret shared = TRY(ephemeral.Agree(server_public));
    ByteWriter secret;
    // The secret enters both the hash and the keys as an mpint: X25519's 32 bytes lose leading
    // zeros here and gain one if the top bit is set.
    PutMpint(secret, shared);

    ByteWriter exchange;
    // Both sides must hash the same bytes, so the order is fixed: the client's version, KEXINIT
    // and half stand before the server's.
    exchange.Prefixed(4, AsBytes(client_version_))
        .Prefixed(4, AsBytes(server_version_))
        .Prefixed(4, kex_->our_init)
        .Prefixed(4, kex_->their_init)
        .Prefixed(4, host_key);
    ephemeral.Put(exchange, ephemeral.ours());
    ephemeral.Put(exchange, server_public);
    exchange.Put(secret.view());
    const Bytes hash = crypto::Digest(ephemeral.hash(), {exchange.view()});
    // Checked before the session id, the host key or the ciphers change, so a reply that fails
    // leaves none of its values behind.
    TRY(VerifySignature(kex_->host_key_algorithm, host_key, signature, hash));
    // The first exchange's hash names the session for good; later exchanges bring new keys but
    // keep this id. An empty session_id_ serves elsewhere as the sign that there are no keys yet.
    if (session_id_.empty()) {
      session_id_ = ToBytes(hash);
      host_key_ = ToBytes(host_key);
    } else if (!std::ranges::equal(host_key, host_key_)) {
      // The caller was asked about the first key alone, so a later exchange may not bring another.
      return Fail("ssh: the server's host key changed in a new key exchange");
    }

    const crypto::Secret secret_bytes = crypto::TakeSecret(secret.Take());
    // Derives the key for one letter: the digest of secret, exchange hash, letter and session id,
    // cut to size. While that is too short, the digest of secret, hash and the key so far is
    // appended. With SHA-256, 16 bytes are half of one digest, and 64 take a second.
    const auto derive = [&](char letter, size_t size) {
      crypto::Secret key = crypto::ToSecret(
          crypto::Digest(ephemeral.hash(),
                         {secret_bytes, hash, AsBytes(std::string_view(&letter, 1)), session_id_}));
      while (key.size() < size) {
        const Bytes more = crypto::Digest(ephemeral.hash(), {secret_bytes, hash, key});
        key.insert(key.end(), more.begin(), more.end());
      }
      key.resize(size);
      return key;
    };
    // Dereferenced unchecked, because the names were chosen from kCiphers: a cipher added there
    // must be known to Sizes.
    const auto [out_key, out_iv] = *PacketCipher::Sizes(kex_->cipher_out);
    const auto [in_key, in_iv] = *PacketCipher::Sizes(kex_->cipher_in);
    const size_t out_mac = PacketCipher::MacKeySize(kex_->mac_out).value_or(0);
    const size_t in_mac = PacketCipher::MacKeySize(kex_->mac_in).value_or(0);
    // The letters are the protocol's: A, C and E are the IV, key and MAC key from client to
    // server, and B, D and F the same from server to client.
    PacketCipher out =
        TRY(PacketCipher::New(kex_->cipher_out, derive('C', out_key), derive('A', out_iv),
                              kex_->mac_out, derive('E', out_mac)));
    kex_->next_in = TRY(PacketCipher::New(kex_->cipher_in, derive('D', in_key), derive('B', in_iv),
                                          kex_->mac_in, derive('F', in_mac)));

    // NEWKEYS itself still goes under the old cipher and the old count, so both change after it is
    // sealed.
    Seal({MessageWriter(kNewKeys).view()});
    out_cipher_ = std::move(out);
    if (strict_) out_sequence_ = 0;
    kex_->newkeys_sent = true;
    sent_since_kex_ = 0;
    kex_time_ = Now();
    // Sent in order under the new cipher. As kex_ is still set, none of these can start another
    // exchange.
    for (const Bytes& held : std::exchange(held_, {})) Seal({held});
    // Channels' writers have been waiting for newkeys_sent.
    Advance();
    return {};
  }

  Status OnNewKeys() {
    if (!kex_ || !kex_->newkeys_sent) return Fail("ssh: an unexpected NEWKEYS");
    // next_in was filled before newkeys_sent was set, so the check above covers it. This runs in
    // the reader's own task, which is why in_cipher_ needs no lock.
    in_cipher_ = std::move(*kex_->next_in);
    // The packet's own number has been counted already.
    if (strict_) in_sequence_ = 0;
    received_since_kex_ = 0;
    kex_.reset();
    Advance();
    return {};
  }

  // One packet from the server, with the lock held.
  Status Dispatch(ByteView payload, uint32_t sequence) {
    const uint8_t type = payload[0];
    // Stands before the other checks, which would take the wrongly guessed packet for a part of
    // the real exchange. One packet is dropped, and the flag goes with it.
    if (kex_ && kex_->ignore_guess && type >= kKexEcdhInit && type < kUserauthRequest) {
      kex_->ignore_guess = false;
      return {};
    }
    if (session_id_.empty() && type != kKexInit && type != kKexEcdhReply && type != kNewKeys &&
        type != kDisconnect) {
      // Before the first keys, a strict server sends nothing else.
      if (strict_) return Fail("ssh: the server broke its strict key exchange ({})", type);
      if (type != kIgnore && type != kDebug && type != kUnimplemented) {
        return Fail("ssh: an unexpected message before the keys ({})", type);
      }
      received_before_kex_ = true;
      return {};
    }
    MessageReader reader(payload.subspan(1));
    switch (type) {
      case kDisconnect: {
        TRY(reader.U32());
        return Fail("ssh: the server disconnected: {}", TRY(reader.Text()));
      }
      case kIgnore:
      case kDebug:
      case kUnimplemented:
      case kExtInfo:
      // Such an answer to Probe needs no handling here, as HandleWholePackets has counted the
      // packet already.
      case kRequestSuccess:
      case kRequestFailure:
        return {};
      case kKexInit:
        return OnKexInit(payload);
      case kKexEcdhReply:
        return OnKexReply(payload);
      case kNewKeys:
        return OnNewKeys();
      case kServiceAccept:
      case kUserauthFailure:
      case kUserauthSuccess:
      case kUserauthBanner:
      case kUserauthFirstReply:
        if (!running_) {
          auth_messages_.push_back(ToBytes(payload));
          Advance();
        }
        return {};
      case kGlobalRequest: {
        TRY(reader.String());
        // No global request is carried out, but one that wants an answer, as servers' keepalives
        // do, gets a refusal.
        if (TRY(reader.Bool())) Send(MessageWriter(kRequestFailure).view());
        return {};
      }
      case kChannelOpen: {
        TRY(reader.String());
        const uint32_t sender = TRY(reader.U32());
        // Channels are opened from our side alone. Code 1 is "administratively prohibited".
        Send(MessageWriter(kChannelOpenFailure)
                 .U32(sender)
                 .U32(1)
                 .String("no channels are taken")
                 .String("")
                 .view());
        return {};
      }
      case kChannelOpenConfirmation:
      case kChannelOpenFailure:
      case kChannelWindowAdjust:
      case kChannelData:
      case kChannelExtendedData:
      case kChannelEof:
      case kChannelClose:
      case kChannelRequest:
      case kChannelSuccess:
      case kChannelFailure:
        return OnChannelMessage(type, reader);
      default:
        Send(MessageWriter(kUnimplemented).U32(sequence).view());
        return {};
    }
  }

  Status OnChannelMessage(uint8_t type, MessageReader& reader) {
    const uint32_t id = TRY(reader.U32());
    const auto found = channels_.find(id);
    // A channel stays in the map until CLOSE has gone both ways, so messages that cross with our
    // CLOSE still find it. An unknown id is the server's error and ends the connection.
    if (found == channels_.end())
      return Fail("ssh: a message for channel {}, which is not open", id);
    // A reference of its own, because the cases below may erase the map's entry while state is
    // still in use.
    const ChannelStatePtr channel = found->second;
    ChannelState& state = *channel;
    const bool opening = state.phase == ChannelState::Phase::kOpening;
    // An answer to the opening must come first and once: data before it, or a second confirmation,
    // is an error.
    if (opening != (type == kChannelOpenConfirmation || type == kChannelOpenFailure)) {
      return Fail("ssh: an unexpected message ({}) for channel {}", type, id);
    }
    switch (type) {
      case kChannelOpenConfirmation:
        state.remote_id = TRY(reader.U32());
        state.remote_window = TRY(reader.U32());
        // At least 1, for with 0 ChannelStream::Write would cut packets of no bytes and never get
        // on.
        state.remote_max_packet = std::max<uint32_t>(TRY(reader.U32()), 1);
        state.phase = ChannelState::Phase::kOpen;
        // OpenTcp gave up earlier and no stream exists; the CLOSE could not be sent until now,
        // when the server's id is known.
        if (state.abandoned) CloseChannel(state);
        break;
      case kChannelOpenFailure: {
        const uint32_t code = TRY(reader.U32());
        const std::string_view description = TRY(reader.Text());
        state.phase = ChannelState::Phase::kFailed;
        state.open_error =
            Error(fmt::format("ssh: the server could not open the channel: {}",
                              description.empty() ? ChannelFailureReason(code) : description));
        channels_.erase(found);
        break;
      }
      case kChannelWindowAdjust:
        // Added in 64 bits and then capped at 4294967295, the largest window that SSH knows, so
        // the sum can't wrap.
        state.remote_window =
            std::min<uint64_t>(state.remote_window + TRY(reader.U32()), UINT32_MAX);
        break;
      case kChannelData:
      case kChannelExtendedData: {
        if (type == kChannelExtendedData) TRY(reader.U32());
        const ByteView data = TRY(reader.String());
        // Checked before the subtraction below, which would wrap around.
        if (data.size() > state.local_window) {
          return Fail("ssh: the server sent more than channel {}'s window", id);
        }
        state.local_window -= data.size();
        // Dropped, whether it is extended data or comes after our close or the end. It still
        // counts as read, or the window would shrink by it for good.
        if (type == kChannelExtendedData || state.closed || state.input_end) {
          state.consumed += data.size();
          MoveWindow(state);
          return {};
        }
        // A copy, since the payload lies in the inbox, which later reads overwrite.
        state.input.push_back(Buffer::CopyOf(data));
        break;
      }
      case kChannelEof:
        if (!state.input_end) state.input_end = Error(kErrEof);
        break;
      case kChannelClose:
        // The servers say EOF first where the far end ended, even where it reset: a CLOSE alone
        // cut the channel, and what came of it may be short.
        state.close_received = true;
        if (!state.input_end) {
          state.input_end =
              Error(kErrConnectionReset, "ssh: the server closed the channel before its end");
        }
        // Answers with our own CLOSE if it hasn't gone yet, and with both done the id is
        // forgotten.
        CloseChannel(state);
        break;
      case kChannelRequest: {
        TRY(reader.String());
        // After our CLOSE nothing more may be sent for the channel, not even a refusal.
        if (TRY(reader.Bool()) && !state.close_sent) {
          Send(MessageWriter(kChannelFailure).U32(state.remote_id).view());
        }
        break;
      }
      default:
        break;
    }
    Advance();
    return {};
  }

  // Lets the server send as much again as has been read, once that is worth a message.
  void MoveWindow(ChannelState& state) {
    // Waits for half the window, 2 MiB: a reader that takes 32 KiB at a time causes one message in
    // 64 reads. Until its user closes the channel, local_window, consumed and the bytes in input
    // add up to kChannelWindow, which bounds what a slow reader makes us hold.
    if (state.consumed < kChannelWindow / 2 || state.close_sent) return;
    Send(MessageWriter(kChannelWindowAdjust)
             .U32(state.remote_id)
             .U32(uint32_t(state.consumed))
             .view());
    state.local_window += state.consumed;
    state.consumed = 0;
  }

  // Sends CLOSE once, and forgets the channel once the server's has come too.
  void CloseChannel(ChannelState& state) {
    // Before the channel is open the server's id for it isn't known, so there is nothing to
    // address a CLOSE to.
    if (!state.close_sent && state.phase == ChannelState::Phase::kOpen) {
      state.close_sent = true;
      Send(MessageWriter(kChannelClose).U32(state.remote_id).view());
    }
    if (state.close_sent && state.close_received) channels_.erase(state.local_id);
  }

  // Readers, writers, openers and Wait share this condition, each with its own test, so a change
  // to whatever they test must be followed by this call.
  void Advance() { progress_.NotifyAll(); }

  // Asks the server for an answer, with the lock held, and ends the connection when nothing comes
  // from it in time. While the carrier still takes what we send, a slow path may be holding the
  // question up behind it.
  void Probe() {
    // One question at a time is enough, as its answer speaks for the whole connection.
    if (probing_) return;
    probing_ = true;
    // Asks for a reply, so a server that doesn't know the request still has to send a refusal, and
    // that will do.
    Send(MessageWriter(kGlobalRequest).String("keepalive@openssh.com").Bool(true).view());
    const bool spawned = tasks_.Spawn([self = shared_from_this(), heard = packets_heard_] {
      const TimePoint asked = Now();
      std::unique_lock lock(self->mutex_);
      while (!self->ended_ && self->packets_heard_ == heard) {
        // Worked out anew in each round: asked at 0 s, with the carrier last taking bytes at 7 s,
        // the time is up at 17 s and not at 10.
        const TimePoint due = std::max(asked, self->LastTaken()) + kProbeTimeout;
        if (Now() >= due) {
          self->End(Error("ssh: the server stopped answering"));
          break;
        }
        // Released while asleep, since the reader needs it to count the packet that is being
        // waited for.
        lock.unlock();
        const Status slept = Sleep(self->tasks_.context(), due - Now());
        lock.lock();
        // End has cancelled the tasks.
        if (!slept) break;
      }
      self->probing_ = false;
    });
    if (!spawned) probing_ = false;
  }

  // When the carrier last took something of what we write: a slow path takes a long write a piece
  // at a time, which the layers beneath tell of as it goes.
  TimePoint LastTaken() const { return std::max(last_taken_.load(), carrier_->LastSent()); }

  // Ends the connection, with the lock held. The first reason stays, so the reader's and writer's
  // errors that follow from closing the carrier don't replace it.
  void End(Error reason) {
    if (ended_) return;
    ended_ = reason;
    for (const auto& [id, channel] : channels_) {
      // A channel that had reached its EOF keeps it, and input that has arrived can still be read.
      if (!channel->input_end) channel->input_end = reason;
    }
    carrier_->Close();
    // A probe waiting for its answer holds the connection, and all that it has, until it wakes.
    tasks_.Cancel();
    Advance();
    sendable_.NotifyAll();
  }

  void ReadCarrier() {
    while (true) {
      const Status pumped = Pump();
      if (!pumped) {
        // Locked only now, because Pump takes the mutex itself for each packet.
        const std::lock_guard lock(mutex_);
        return End(pumped.error());
      }
    }
  }

  void WriteCarrier() {
    std::unique_lock lock(mutex_);
    while (true) {
      sendable_.Wait(lock, [&] { return ended_ || !outbox_.empty(); });
      if (ended_) return;
      // Takes the full outbox and leaves the spare in its place, so that sealing goes on while the
      // carrier writes.
      Buffer frames = std::exchange(outbox_, std::move(spare_));
      // The number of the buffer just taken; packets sealed from here on belong to the next.
      const uint64_t batch = batch_++;
      // writing_ was cleared after the last write, so batched_ is left empty, with storage to
      // reuse.
      writing_.swap(batched_);
      lock.unlock();
      const Status written = carrier_->Write(frames);
      if (written) {
        const TimePoint now = Now();
        // The times are stored before the batch is published: LastSent reads taken_batch_ first,
        // and once it sees this batch it must see its time as well.
        for (const ChannelStatePtr& channel : writing_) channel->sent.store(now);
        last_taken_ = now;
        taken_batch_.store(batch, std::memory_order_release);
      }
      // Emptied but with its storage kept, to become the spare.
      frames.Truncate(0);
      lock.lock();
      writing_.clear();
      if (!written) return End(written.error());
      spare_ = std::move(frames);
      // Wakes writers that were held up by kOutboxLimit.
      Advance();
    }
  }

  const StreamPtr carrier_;
  std::string client_version_;
  std::string server_version_;
  std::vector<std::string> host_key_algorithms_;
  uint64_t rekey_bytes_ = 0;

  // The reader's alone: what has come from the carrier, from begin to end, and its cipher.
  Bytes inbox_;
  size_t inbox_begin_ = 0;
  size_t inbox_end_ = 0;
  PacketCipher in_cipher_;
  uint32_t in_sequence_ = 0;

  mutable std::mutex mutex_;
  PacketCipher out_cipher_;
  // Counts sealed packets and must move together with out_cipher_ and the outbox, under one lock.
  uint32_t out_sequence_ = 0;
  // Sealed packets for the carrier, and storage for the next.
  Buffer outbox_;
  Buffer spare_;
  std::optional<KeyExchange> kex_;
  std::vector<Bytes> held_;  // until the key exchange's NEWKEYS has gone
  Bytes session_id_;
  Bytes host_key_;
  // Settled by the first exchange. From then on both sequence counts start again at 0 with each
  // NEWKEYS.
  bool strict_ = false;
  bool received_before_kex_ = false;
  uint64_t sent_since_kex_ = 0;
  uint64_t received_since_kex_ = 0;
  TimePoint kex_time_ = Now();
  std::deque<Bytes> auth_messages_;
  bool running_ = false;
  std::optional<Error> ended_;
  Condition progress_;
  // For WriteCarrier alone: the outbox has something in it, or the connection has ended.
  Condition sendable_;
  std::map<uint32_t, ChannelStatePtr> channels_;
  uint32_t next_channel_ = 0;
  uint64_t packets_heard_ = 0;           // from the server, ever
  std::atomic<TimePoint> last_taken_{};  // by the carrier, the whole of what we write
  // The number of the outbox being filled, and of the last that the carrier took whole; the
  // channels whose data the one being filled holds, and those of the one being written.
  uint64_t batch_ = 1;
  std::atomic<uint64_t> taken_batch_ = 0;
  std::vector<ChannelStatePtr> batched_;
  std::vector<ChannelStatePtr> writing_;
  bool probing_ = false;
  TaskGroup tasks_;
};

Result<size_t> ChannelStream::Read(MutableBytes buffer) {
  YieldOccasionally();
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  TRY(state.read_deadline.Wait(lock, session_->progress_, [&] {
    return state.closed || !state.input.empty() || state.input_end;
  }));
  if (state.closed) return Fail(kErrClosed);
  // Input goes before its end, so a reader gets what came ahead of an EOF or an error.
  if (state.input.empty()) return Fail(*state.input_end);
  size_t count = 0;
  // Fills the buffer from as many packets as it takes; what is left of the last stays at the front
  // for the next Read.
  while (!state.input.empty() && count < buffer.size()) {
    count += state.input.front().MoveTo(buffer.subspan(count));
    if (state.input.front().empty()) state.input.pop_front();
  }
  state.consumed += count;
  if (!session_->ended_) session_->MoveWindow(state);
  return count;
}

Status ChannelStream::WaitReadable() {
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  // The same test as Read's, so an end or a close counts as readable too, and Read then tells
  // which it was.
  return state.read_deadline.Wait(lock, session_->progress_, [&] {
    return state.closed || !state.input.empty() || state.input_end;
  });
}

Status ChannelStream::Write(ByteView bytes) {
  std::unique_lock lock(session_->mutex_);
  Session& session = *session_;
  ChannelState& state = *state_;
  while (!bytes.empty()) {
    // Waited for before each packet, so a deadline may pass after part of the bytes has been
    // sealed. The key exchange is part of the test because the packet goes through Seal, which
    // holds nothing back.
    TRY(state.write_deadline.Wait(lock, session.progress_, [&] {
      return state.closed || session.ended_ || state.close_sent || state.eof_sent ||
             (state.remote_window > 0 && session.outbox_.size() < kOutboxLimit &&
              !(session.kex_ && !session.kex_->newkeys_sent));
    }));
    if (state.closed) return Fail(kErrClosed);
    if (session.ended_) return Fail(*session.ended_);
    if (state.close_sent || state.eof_sent) return Fail("ssh: the channel is closed for writing");
    // With window to spare and a limit of 32768 on both sides, 100000 bytes go as three packets of
    // 32768 and one of 1696. The wait above and the minimum of 1 for remote_max_packet keep this
    // above zero.
    const size_t count = std::min<uint64_t>(
        {bytes.size(), state.remote_window, state.remote_max_packet, kChannelMaxPacket});
    // Type, channel and length, 1 + 4 + 4 bytes. Given to Seal as a piece of its own, so the data
    // needn't be copied into a message first.
    std::array<uint8_t, 9> header;
    header[0] = kChannelData;
    StoreBigEndian<uint32_t>(MutableBytes(header).subspan(1), state.remote_id);
    StoreBigEndian<uint32_t>(MutableBytes(header).subspan(5), uint32_t(count));
    session.Seal({header, bytes.first(count)});
    // Lists the channel once for each outbox that holds data of its, however many packets that is.
    if (state.batch.load(std::memory_order_relaxed) != session.batch_) {
      state.batch.store(session.batch_, std::memory_order_relaxed);
      session.batched_.push_back(state_);
    }
    state.remote_window -= count;
    bytes = bytes.subspan(count);
  }
  return {};
}

Status ChannelStream::CloseWrite() {
  const std::lock_guard lock(session_->mutex_);
  ChannelState& state = *state_;
  if (state.closed) return Fail(kErrClosed);
  if (session_->ended_) return Fail(*session_->ended_);
  if (!state.eof_sent && !state.close_sent) {
    // Data written before is sealed already, so EOF comes after it even if Send holds it for a key
    // exchange.
    state.eof_sent = true;
    session_->Send(MessageWriter(kChannelEof).U32(state.remote_id).view());
  }
  return {};
}

void ChannelStream::End(bool aborted) {
  const std::lock_guard lock(session_->mutex_);
  ChannelState& state = *state_;
  // The first call alone counts, so the destructor does nothing after Close or Abort.
  if (std::exchange(state.closed, true)) return;
  state.input.clear();
  if (!session_->ended_) {
    if (!aborted && state.phase == ChannelState::Phase::kOpen && !state.eof_sent &&
        !state.close_sent && !state.close_received) {
      state.eof_sent = true;
      session_->Send(MessageWriter(kChannelEof).U32(state.remote_id).view());
    }
    // The state stays in the session's map until the server's CLOSE, and OnChannelMessage drops
    // the data that arrives until then.
    session_->CloseChannel(state);
  }
  // Wakes a Read or Write that waits in another task, which then fails with kErrClosed.
  session_->Advance();
}

void ChannelStream::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->read_deadline.Set(deadline, session_->progress_);
}

void ChannelStream::SetWriteDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->write_deadline.Set(deadline, session_->progress_);
}

NetAddr ChannelStream::LocalAddr() const { return session_->carrier_->LocalAddr(); }
NetAddr ChannelStream::RemoteAddr() const { return session_->carrier_->RemoteAddr(); }

TimePoint ChannelStream::LastSent() {
  const uint64_t taken = session_->taken_batch_.load(std::memory_order_acquire);
  // With its latest data in batch 5 and 4 the last taken whole, some still waits, so the carrier's
  // own progress counts. A channel that has written nothing has batch 0 and gives the empty time
  // that sent starts with.
  if (state_->batch.load(std::memory_order_relaxed) > taken) return session_->LastTaken();
  return state_->sent.load(std::memory_order_relaxed);
}

}  // namespace

std::string HostKey::Fingerprint() const {
  // Base64 without padding, so the digest's 32 bytes make 43 characters.
  return "SHA256:" + Base64Encode(crypto::Sha256(blob), Base64::kRawStandard);
}

// Takes the key's type and its Base64 blob and ignores what follows, such as a comment. A line
// with options in front is refused, as its first field isn't the type.
Result<HostKey> ParseAuthorizedKey(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 2) return Fail("ssh: not an authorized key: {}", line);
  Result<Bytes> blob = Base64Decode(fields[1]);
  if (!blob || blob->size() < 4) return Fail("ssh: not an authorized key: {}", line);
  const size_t length = LoadBigEndian<uint32_t>(*blob);
  // The blob starts with its own type as a string, which must match the line's: for "ssh-ed25519"
  // the length is 11 and the name fills bytes 4 to 14. The length is checked first, so that the
  // view stays inside the blob.
  if (length > blob->size() - 4 || AsText(ByteView(*blob).subspan(4, length)) != fields[0]) {
    return Fail("ssh: not an authorized key: {}", line);
  }
  return HostKey{std::string(fields[0]), std::move(*blob)};
}

Result<ConnectionPtr> Connection::Handshake(const Context& ctx, StreamPtr carrier,
                                            const ClientConfig& config) {
  const auto session = std::make_shared<Session>(carrier);
  Status started = SetupContextForConn(ctx, *carrier, [&]() -> Status {
    TRY(session->Start(config));
    return session->Authenticate(config);
  });
  // Only now, as Start and Authenticate read the carrier themselves and a second reader would take
  // packets from them.
  if (started) started = session->Run();
  if (!started) {
    // Closes the carrier as well, so after a failure the caller's stream can't be used again.
    session->Close();
    return Fail(started.error());
  }
  return session;
}

}  // namespace kestrune::ssh
