/*
 * Runs a TLS handshake with the outside site through a wrapper chosen by version, then drops the
 * TLS session and returns a stream over the same raw connection. The wrappers read one record at a
 * time, so the bytes after the handshake stay in the connection for the stream that follows.
 * Version 2 gathers a hash while reading and sends it with the first write; version 3 gathers the
 * server random and a running HMAC, from which the keys of the later stream are made. NewShadowTLS
 * supplies the handshake and hands it to Client.
 */
#include "core/Corvane/transport/shadowtls/client.h"

#include "base/encoding.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/runtime/sync.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/hello.h"
#include "platform/random.h"

namespace kestrune::shadowtls {
namespace {

// Counted from the start of the handshake message, without a record header: 1 + 3 + 2 + 32 + 1 =
// 39.
constexpr size_t kSessionIdOffset = 39;  // type, length, version, random, session id length
constexpr size_t kSessionIdSize = 32;
constexpr size_t kSumSize = 8;

// Gives one whole record at a time, so that a handshake run through it never reads past its last.
class FrameReader : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    if (pending_.empty()) {
      TRY(Next());
      if (pending_.empty()) return 0;
    }
    return pending_.MoveTo(buffer);
  }
  Status WaitReadable() override { return pending_.empty() ? inner_->WaitReadable() : Status(); }

 protected:
  // Takes the next record into `pending_`, as it is or changed.
  virtual Status Next() {
    pending_ = Buffer::CopyOf(TRY(ReadFrame(*inner_)));
    return {};
  }
  Buffer pending_;
};

// Version 2: hashes every byte of the site's handshake that it reads.
class HashReadConn final : public FrameReader {
 public:
  HashReadConn(StreamPtr conn, std::string_view password)
      : FrameReader(std::move(conn)), hmac_(NewHmac(password)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const size_t read = TRY(FrameReader::Read(buffer));
    // Only bytes handed to the handshake are hashed, record headers included, so the sum is
    // complete once the handshake has returned.
    hmac_.Update(buffer.first(read));
    return read;
  }
  Bytes Sum() const { return HmacPrefix(hmac_, kSumSize); }

 private:
  Hmac hmac_;
};

// Version 2 data on the client: the first write carries the proof of the handshake it saw.
class ClientConn final : public StreamWrapper {
 public:
  ClientConn(StreamPtr shadow, Bytes sum)
      : StreamWrapper(std::move(shadow)), sum_(std::move(sum)) {}

  Status Write(ByteView bytes) override {
    // Held across the write beneath, so that no other write can overtake the one that carries the
    // sum.
    const std::lock_guard lock(mutex_);
    if (sum_.empty()) return inner_->Write(bytes);
    // An empty `sum_` marks the proof as sent. It is cleared before the write, so a failed write
    // does not send it again.
    Bytes first = std::exchange(sum_, {});
    Append(first, bytes);
    return inner_->Write(first);
  }
  Status WriteParts(std::span<const ByteView> parts) override {
    // Joined so that the parts pass through Write, which puts the sum before the first of them in
    // the same record stream.
    Bytes joined;
    for (const ByteView part : parts) Append(joined, part);
    return Write(joined);
  }
  void Abort() override { inner_->Abort(); }

 private:
  Mutex mutex_;
  Bytes sum_;
};

// Version 3, during the handshake: finds the server random, and checks and unmasks the site's
// records that the server has tagged.
class StreamWrapperV3 final : public FrameReader {
 public:
  StreamWrapperV3(StreamPtr conn, std::string password)
      : FrameReader(std::move(conn)), password_(std::move(password)) {}

  bool is_tls13() const { return is_tls13_; }
  bool authorized() const { return authorized_; }
  ByteView server_random() const { return server_random_; }
  const std::optional<Hmac>& read_hmac() const { return read_hmac_; }

 private:
  Status Next() override {
    Bytes record = TRY(ReadFrame(*inner_));
    // ReadFrame returns at least the header, so the first byte is there to read. The random ends
    // at 5 + 4 + 2 + 32 = 43: record header, handshake header, version, random. Only the first
    // server hello counts, because a second would restart the HMAC.
    if (record[0] == kHandshake && record.size() >= 43 && record[5] == 2 && !read_hmac_) {
      server_random_.assign(record.begin() + 11, record.begin() + 43);
      read_hmac_ = NewHmac(password_);
      read_hmac_->Update(server_random_);
      mask_ = Kdf(password_, server_random_);
      is_tls13_ = IsServerHelloSupportTLS13(record);
      authorized_ = !is_tls13_;  // TLS 1.2 has nothing encrypted to prove itself with
    } else if (record[0] == kApplicationData) {
      // Cleared for each application-data record and set again only by a valid tag, so the last
      // such record of the handshake decides.
      authorized_ = false;
      if (record.size() >= kHeaderSize + kTagSize + 1 && read_hmac_) {
        // Runs over the body as it came, still masked, and carries on from record to record: the
        // second tag covers the first body and the second. The tags themselves are not added.
        read_hmac_->Update(ByteView(record).subspan(kHeaderSize + kTagSize));
        const Bytes tag = HmacPrefix(*read_hmac_, kTagSize);
        if (!crypto::ConstantTimeEqual(tag, ByteView(record).subspan(kHeaderSize, kTagSize))) {
          return Fail("shadow-tls v3: HMAC mismatch, possible data corruption");
        }
        const size_t body = record.size() - kHeaderSize - kTagSize;
        // The header is rebuilt because the record shrinks by the tag; the TLS client would
        // otherwise wait for bytes that never come. A body of 300 bytes is written as 0x01, 0x2c.
        Bytes unmasked = {record[0], record[1], record[2], static_cast<uint8_t>(body >> 8),
                          static_cast<uint8_t>(body)};
        for (size_t i = 0; i < body; ++i) {
          // The mask starts over with each record and repeats every 32 bytes, so byte 32 of a body
          // uses mask byte 0 again.
          unmasked.push_back(record[kHeaderSize + kTagSize + i] ^ mask_[i % mask_.size()]);
        }
        record = std::move(unmasked);
        authorized_ = true;
      }
    }
    pending_ = Buffer::CopyOf(record);
    return {};
  }

  const std::string password_;
  Bytes server_random_;
  std::optional<Hmac> read_hmac_;
  std::array<uint8_t, 32> mask_{};
  bool is_tls13_ = false;
  bool authorized_ = false;
};

// The letter sets the two directions apart, so a record sent one way does not verify when it comes
// back the other way.
Hmac DirectionHmac(std::string_view password, ByteView server_random, char direction) {
  Hmac hmac = NewHmac(password);
  hmac.Update(server_random);
  hmac.Update(AsBytes(std::string_view(&direction, 1)));
  return hmac;
}

}  // namespace

Result<Config> NewConfig(std::string password, int version) {
  // Only this function reads 0 as a default; Client::New and NewShadowTLS refuse it.
  if (version == 0) version = 2;
  TRY(CheckVersion(version));
  return Config{std::move(password), version};
}

Result<Client> Client::New(int version, std::string password, bool strict_mode,
                           HandshakeFunc handshake) {
  TRY(CheckVersion(version));
  Client client;
  client.version_ = version;
  client.password_ = std::move(password);
  client.strict_mode_ = strict_mode;
  client.handshake_ = std::move(handshake);
  return client;
}

// The message must be at least 39 + 32 = 71 bytes long, which rules out a hello with a shorter
// session id.
Status GenerateSessionId(std::string_view password, ByteView message, MutableBytes session_id) {
  if (message.size() < kSessionIdOffset + kSessionIdSize || session_id.size() < kSessionIdSize) {
    return Fail("shadow-tls: unexpected ClientHello length");
  }
  platform::FillRandom(session_id.first(28));
  // The tag's own four bytes count as zero while it is computed, so whoever checks it has to zero
  // them first.
  std::fill_n(session_id.begin() + 28, 4, 0);
  Hmac hmac = NewHmac(password);
  hmac.Update(message.first(kSessionIdOffset));
  // Taken from `session_id` and not from `message`, which still holds the bytes from before the
  // random ones were filled in.
  hmac.Update(session_id.first(kSessionIdSize));
  hmac.Update(message.subspan(kSessionIdOffset + kSessionIdSize));
  CopyBytes(session_id.subspan(28, 4), HmacPrefix(hmac, 4));
  return {};
}

Result<StreamPtr> Client::DialContextConn(const Context& ctx, StreamPtr conn) const {
  if (!conn || !handshake_) return Fail("shadow-tls: connection and TLS handshake are required");
  switch (version_) {
    case 1:
      // Without the wrapper the TLS client could read past its last record and swallow the first
      // bytes of the inner protocol.
      TRY(handshake_(ctx, std::make_shared<FrameReader>(conn), {}));
      log::Debugln("[ShadowTLS] client handshake finished");
      return conn;
    case 2: {
      const auto hashed = std::make_shared<HashReadConn>(conn, password_);
      TRY(handshake_(ctx, hashed, {}));
      log::Debugln("[ShadowTLS] client handshake finished");
      // The sum is taken only now, after the handshake, since every byte it read is part of it.
      return std::make_shared<ClientConn>(NewShadowConn(conn), hashed->Sum());
    }
    default: {
      const auto wrapper = std::make_shared<StreamWrapperV3>(conn, password_);
      TRY(handshake_(ctx, wrapper, [password = password_](ByteView message, MutableBytes id) {
        return GenerateSessionId(password, message, id);
      }));
      log::Debugln("[ShadowTLS] handshake success");
      if (strict_mode_ && !wrapper->is_tls13()) return Fail("shadow-tls: TLS 1.3 is not supported");
      if (!wrapper->authorized()) return Fail(kErrTrafficHijacked);
      if (log::Enabled(log::LogLevel::kDebug)) {
        log::Debugln("[ShadowTLS] authorized, server random extracted: {}",
                     HexEncode(wrapper->server_random()));
      }
      return NewVerifiedConn(
          NewBufferedConn(conn),
          {DirectionHmac(password_, wrapper->server_random(), 'C'),
           DirectionHmac(password_, wrapper->server_random(), 'S'), wrapper->read_hmac()});
    }
  }
}

Result<StreamPtr> NewShadowTLS(const Context& ctx, StreamPtr conn, const ShadowTLSOption& option) {
  TRY(CheckVersion(option.version));
  tls::ClientConfig settings =
      TRY(ca::GetTLSConfig({.tls_config = {.server_name = option.host,
                                           .alpn = option.alpn,
                                           .min_version = tls::kVersionTls12,
                                           .insecure_skip_verify = option.skip_cert_verify},
                            .fingerprint = option.fingerprint,
                            .name_cert_verify = option.name_cert_verify,
                            .certificate = option.certificate,
                            .private_key = option.private_key}));
  const int version = option.version;
  if (version == 1) settings.max_version = tls::kVersionTls12;
  const tls::Fingerprint* browser =
      version == 1 ? nullptr : tls::GetFingerprint(option.client_fingerprint);
  HandshakeFunc handshake = [settings, version, browser](const Context& ctx, StreamPtr stream,
                                                         SessionIdGenerator generator) -> Status {
    // A copy for each handshake, as the steps below change it.
    tls::ClientConfig config = settings;
    if (generator) {
      config.seal_hello = [generator](tls::ClientHello& hello, const auto&) -> Status {
        // The session id is given its full size before the message is built, so that the lengths
        // and offsets in it are already final when the tag is computed over it.
        hello.session_id.assign(kSessionIdSize, 0);
        const Bytes message = hello.Marshal();
        return generator(message, hello.session_id);
      };
    }
    if (browser != nullptr) {
      config.fingerprint = browser;
      if (config.alpn == std::vector<std::string>{"http/1.1"})
        tls::BuildWebsocketHandshakeState(config);
      if (version == 2) tls::BuildRemovedX25519MLKEM768HandshakeState(config);
    }
    // The TLS stream it returns is dropped on purpose: the handshake is all that is wanted, and
    // the data goes over the connection beneath.
    TRY(tls::Client(ctx, std::move(stream), config));
    return {};
  };
  const Client client = TRY(Client::New(version, option.password, false, std::move(handshake)));
  return client.DialContextConn(ctx, std::move(conn));
}

}  // namespace kestrune::shadowtls
