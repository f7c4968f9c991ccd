/*
 * Runs a TLS handshake in libssl over memory BIOs and then builds a connection on this project's
 * own record layer from the resulting keys. LibsslClient and LibsslServer configure a
 * LibsslHandshake, and its Run moves records between the stream and the BIOs until Step reports
 * the end. Meanwhile libssl calls back to check certificates, select ALPN and report secrets,
 * which are kept in the object. HandOver reads the negotiated values and secrets before the SSL
 * object goes away. Certificates, verify mode and ALPN have to be set before Run.
 */
#include "core/wire/tls/libssl_handshake.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/tls/policy.h"
#include "core/wire/tls/record_channel.h"
#include "core/wire/tls/record_conn.h"

namespace kestrune::tls {
namespace {

using crypto::Must;
using crypto::MustHave;

Chain ToChain(const STACK_OF(X509) * stack) {
  Chain chain;
  // sk_X509_num gives -1 for a null stack, so that yields an empty chain.
  for (int i = 0; i < sk_X509_num(stack); ++i) chain.emplace_back(sk_X509_value(stack, i));
  return chain;
}

// libssl's callbacks run inside SSL_do_handshake and never wait: its error queue belongs to the
// thread, which other tasks share.
class LibsslHandshake {
 public:
  LibsslHandshake(Side side, uint16_t min_version, uint16_t max_version,
                  std::function<Status(const Chain&)> check_chain)
      : side_(side),
        check_chain_(std::move(check_chain)),
        ssl_(MustHave(SSL_new(SharedContext()))) {
    // The callbacks find this object through the pointer, so it must stay at one address while the
    // handshake runs.
    SSL_set_app_data(ssl(), this);
    // The SSL owns both BIOs from here on: the first is what it reads, the second what it writes.
    SSL_set_bio(ssl(), MustHave(BIO_new(BIO_s_mem())), MustHave(BIO_new(BIO_s_mem())));
    // Raises a lower configured minimum to TLS 1.2, the oldest version that HandOver has a key
    // path for.
    Must(SSL_set_min_proto_version(ssl(), std::max(min_version, kVersionTls12)) &&
         SSL_set_max_proto_version(ssl(), max_version));
    side == Side::kClient ? SSL_set_connect_state(ssl()) : SSL_set_accept_state(ssl());
  }

  SSL* ssl() { return ssl_.get(); }
  // A server's ALPN protocol is what it is to select.
  ConnectionState& state() { return state_; }

  Status Use(const KeyPair& pair) {
    // The leaf is chain[0], so the chain must not be empty; the rest are added as intermediates.
    // libssl takes its own references, so the pair may go away before Run.
    bool used = SSL_use_cert_and_key(ssl(), pair.chain[0].native(), pair.key.native(), nullptr, 1);
    for (size_t i = 1; used && i < pair.chain.size(); ++i) {
      used = SSL_add1_chain_cert(ssl(), pair.chain[i].native());
    }
    if (!used) return Fail("tls: unusable certificate: {}", crypto::TakeOpenSslError());
    return {};
  }

  Result<ConnPtr> Run(BufferedConnPtr stream) {
    while (true) {
      const Result<bool> done = Step();
      // A failed step may have left an alert in the output. It is still sent, but a peer that
      // doesn't read can hold us only until this deadline.
      if (!done) stream->SetWriteDeadline(After(kFarewellTimeout));
      const Status sent = SendOutput(*stream);
      // The handshake's own error is returned ahead of a write error, as it tells more about the
      // cause.
      const bool finished = TRY(done);
      TRY(sent);
      if (finished) return HandOver(std::move(stream));
      const ByteView record = TRY(PeekRecord(*stream));
      // BIO_write copies the record, so it can be discarded from the stream afterwards. A server's
      // peeked ClientHello also enters here, on the first round.
      Must(BIO_write(SSL_get_rbio(ssl()), record.data(), static_cast<int>(record.size())) > 0);
      stream->Discard(record.size());
    }
  }

 private:
  // Whatever differs between connections is set on each, so one context serves them all.
  static SSL_CTX* SharedContext() {
    // Built on first use, once even if threads race for it, and kept for the life of the process.
    static SSL_CTX* const kContext = [] {
      SSL_CTX* context = MustHave(SSL_CTX_new(TLS_method()));
      Must(SSL_CTX_set_ciphersuites(
               context,
               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") &&
           SSL_CTX_set_cipher_list(context, "ECDHE+AES128+AESGCM:ECDHE+AESGCM:ECDHE+CHACHA20") &&
           SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384:P-521"));
      // A ticket would also be a record under keys whose count we take over at zero.
      SSL_CTX_set_num_tickets(context, 0);
      // With neither a session cache nor tickets, each connection does a full handshake and has
      // its certificates checked.
      SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
      // Our record layer never renegotiates, so a server that can't do so safely is no danger.
      SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_LEGACY_SERVER_CONNECT);
      // Only the certificates given to Use are sent; libssl would otherwise try to complete the
      // chain from its store.
      SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
      // Replaces libssl's own chain verification, so the verdict of check_chain_ is the one that
      // counts.
      SSL_CTX_set_cert_verify_callback(context, OnChain, nullptr);
      SSL_CTX_set_alpn_select_cb(context, OnAlpn, nullptr);
      SSL_CTX_set_keylog_callback(context, OnSecret);
      return context;
    }();
    return kContext;
  }

  static LibsslHandshake& Of(const SSL* ssl) {
    return *static_cast<LibsslHandshake*>(SSL_get_app_data(ssl));
  }

  // Returning 0 makes libssl abort with a bad_certificate alert. The detailed verdict is kept
  // aside because libssl carries only an error code; Step returns it later.
  static int OnChain(X509_STORE_CTX* store, void*) {
    LibsslHandshake& self = Of(
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
    // The untrusted stack is the peer's list as sent, with the leaf first.
    const Chain chain = ToChain(X509_STORE_CTX_get0_untrusted(store));
    self.chain_verdict_ = self.check_chain_(chain);
    if (!self.chain_verdict_) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    // Recorded on acceptance, which in some client_auth modes involves no verification (see
    // CheckClientChain).
    if (self.side_ == Side::kServer) {
      for (const Certificate& each : chain) self.state_.client_certificates.push_back(each.Der());
    }
    return 1;
  }

  static int OnAlpn(SSL* ssl, const uint8_t** selected, uint8_t* size, const uint8_t*, unsigned,
                    void*) {
    // libssl gets a pointer into state_.alpn, so the string must stay unchanged during the
    // callback. Its length fits a byte because ChooseAlpn returns a name the client offered, and
    // those have one-byte lengths.
    const std::string& protocol = Of(ssl).state_.alpn;
    *selected = AsBytes(protocol).data();
    *size = static_cast<uint8_t>(protocol.size());
    // NOACK continues the handshake without an ALPN extension in the reply.
    return protocol.empty() ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_OK;
  }

  // The line is a label, the client's random and a secret. It goes nowhere but here.
  static void OnSecret(const SSL* ssl, const char* line) {
    const std::vector<std::string_view> fields = Fields(line);
    // Keyed by label, as in CLIENT_TRAFFIC_SECRET_0 for TLS 1.3 or CLIENT_RANDOM for the TLS 1.2
    // master secret. HandOver looks them up by these names.
    Of(ssl).secrets_[std::string(fields.at(0))] =
        crypto::TakeSecret(HexDecode(fields.at(2)).value());
  }

  // Whether the handshake is done; otherwise it needs another record.
  Result<bool> Step() {
    // SSL_get_error also consults the thread's queue, so a stale entry could turn a plain wait for
    // input into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl());
    if (result == 1) return true;
    if (SSL_get_error(ssl(), result) == SSL_ERROR_WANT_READ) return false;
    // libssl reports a received alert as its number plus an offset of 1000: handshake_failure, 40,
    // arrives as reason 1040. Its own errors lie below the offset and come out negative. The peek
    // must precede taking the error off the queue.
    const int alert = ERR_GET_REASON(ERR_peek_error()) - SSL_AD_REASON_OFFSET;
    const Error reason = crypto::TakeOpenSslError();
    // If our chain check failed, its reason replaces libssl's generic verification error.
    TRY(chain_verdict_);
    if (alert > 0 && alert <= UINT8_MAX) return Fail(RemoteAlert(static_cast<Alert>(alert)));
    return Fail("tls: {}", reason);
  }

  Status SendOutput(Stream& stream) {
    BIO* output = SSL_get_wbio(ssl());
    Buffer records(BIO_ctrl_pending(output));
    // Reading an empty memory BIO doesn't return a positive count, which the Must below would
    // treat as a failure.
    if (records.empty()) return {};
    Must(BIO_read(output, records.data(), static_cast<int>(records.size())) > 0);
    return stream.Write(records);
  }

  Result<ConnPtr> HandOver(BufferedConnPtr stream) {
    state_.version = static_cast<uint16_t>(SSL_version(ssl()));
    state_.cipher_suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl()));
    const CipherSuite* suite = FindCipherSuite(state_.version, state_.cipher_suite);
    if (suite == nullptr) return Fail("tls: unsupported cipher suite {:#06x}", state_.cipher_suite);
    // Anything still buffered in libssl would be lost with it, and the new record layer would
    // start at the wrong place in the stream.
    if (SSL_has_pending(ssl())) return Fail("tls: handshake data follows Finished");
    const uint8_t* protocol = nullptr;
    unsigned protocol_size = 0;
    SSL_get0_alpn_selected(ssl(), &protocol, &protocol_size);
    // Copies the name, since libssl owns the bytes; with no protocol selected the size is 0 and
    // the name becomes empty.
    state_.alpn = AsText({protocol, protocol_size});

    // Moves state_ out, so the version, suite and ALPN must be set above and HandOver can run only
    // once.
    Session session{side_, std::move(state_)};
    TrafficSecrets secrets;
    uint64_t sequence = 0;
    if (suite->version == kVersionTls13) {
      secrets = {{suite, secrets_.at("CLIENT_TRAFFIC_SECRET_0")},
                 {suite, secrets_.at("SERVER_TRAFFIC_SECRET_0")}};
      session.exporter = {suite, secrets_.at("EXPORTER_SECRET")};
    } else {
      const KeySchedule12 keys = Keys12(*suite);
      secrets = keys.Application();
      session.exporter = keys.MakeExporter();
      // In TLS 1.2 each side's Finished is record 0 under these same keys. TLS 1.3 switches to
      // fresh application keys, which start at 0.
      sequence = 1;  // after Finished
    }
    // From here on `client` means our own side and `server` the peer, whichever role we have.
    if (side_ == Side::kServer) std::swap(secrets.client, secrets.server);
    return NewRecordConn(std::move(stream), std::move(session),
                         RecordCipher(secrets.server, sequence),
                         RecordCipher(secrets.client, sequence), RecordLimit());
  }

  KeySchedule12 Keys12(const CipherSuite& suite) {
    Random client, server;
    SSL_get_client_random(ssl(), client.data(), client.size());
    SSL_get_server_random(ssl(), server.data(), server.size());
    KeySchedule12 keys(suite, client, server);
    // For TLS 1.2 the CLIENT_RANDOM line carries the master secret. The flag tells whether it was
    // derived with the extended master secret extension.
    keys.SetMaster(secrets_.at("CLIENT_RANDOM"), SSL_get_extms_support(ssl()) == 1);
    return keys;
  }

  // A client may have asked for short records (RFC 6066).
  size_t RecordLimit() {
    const int code = SSL_SESSION_get_max_fragment_length(SSL_get_session(ssl()));
    const bool limited =
        code >= TLSEXT_max_fragment_length_512 && code <= TLSEXT_max_fragment_length_4096;
    // Codes 1 to 4 double from 512 to 4096: 256 << 1 = 512 and 256 << 4 = 4096. Other values mean
    // no limit was agreed.
    return limited ? 256u << code : kMaxPlaintext;
  }

  const Side side_;
  const std::function<Status(const Chain&)> check_chain_;
  Status chain_verdict_;
  ConnectionState state_;
  std::map<std::string, crypto::Secret> secrets_;
  // Declared last so that it is destroyed first, while the members its callbacks use still exist.
  crypto::Owned<SSL, SSL_free> ssl_;
};

// libssl doesn't run OnChain when a client sends no certificate, so the modes that require one
// rely on the FAIL_IF_NO_PEER_CERT flag.
int VerifyMode(ClientAuthType type) {
  if (type == ClientAuthType::kNone) return SSL_VERIFY_NONE;
  const bool required =
      type == ClientAuthType::kRequireAny || type == ClientAuthType::kRequireAndVerify;
  return SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
}

}  // namespace

Result<ConnPtr> LibsslClient(BufferedConnPtr stream, const ClientConfig& config) {
  TRY(CheckClientConfig(config));
  // The lambda holds `config` by reference, which is enough because the handshake ends before this
  // function returns.
  LibsslHandshake handshake(Side::kClient, config.min_version, config.max_version,
                            [&](const Chain& chain) { return CheckServerChain(config, chain); });
  SSL_set_verify(handshake.ssl(), SSL_VERIFY_PEER, nullptr);
  handshake.state().server_name = config.server_name;
  if (const std::string name(NameToSend(config.server_name)); !name.empty()) {
    Must(SSL_set_tlsext_host_name(handshake.ssl(), name.c_str()));
  }
  if (!config.alpn.empty()) {
    const Bytes body = EncodeAlpn(config.alpn);
    // Drops the two-byte length of the whole list, as libssl wants only the names with their
    // one-byte lengths: 00 03 02 68 32 for "h2" becomes 02 68 32.
    const ByteView list = ByteView(body).subspan(2);
    // Unlike most libssl setters, this one returns 0 on success.
    Must(SSL_set_alpn_protos(handshake.ssl(), list.data(), static_cast<unsigned>(list.size())) ==
         0);
  }
  if (config.certificate) {
    const KeyPair pair = TRY(config.certificate());
    TRY(handshake.Use(pair));
  }
  return handshake.Run(std::move(stream));
}

Result<ConnPtr> LibsslServer(BufferedConnPtr stream, const ServerConfig& config,
                             const ClientHello& hello) {
  const Result<std::string> alpn = ChooseAlpn(config, hello);
  const Result<KeyPair> pair = ChooseCertificate(config, hello);
  // Both choices are made before any SSL object exists, so a refusal goes out through a
  // RecordChannel. If both fail, the ALPN error is the one reported.
  if (!alpn || !pair) return RecordChannel(stream).Finish(Fail(alpn ? pair.error() : alpn.error()));

  LibsslHandshake handshake(Side::kServer, config.min_version, config.max_version,
                            [&](const Chain& chain) { return CheckClientChain(config, chain); });
  SSL_set_verify(handshake.ssl(), VerifyMode(config.client_auth), nullptr);
  // OnAlpn answers with this alpn value, so it must be in place before Run.
  handshake.state() = {.alpn = *alpn, .server_name = hello.ServerName()};
  TRY(handshake.Use(*pair));
  return handshake.Run(std::move(stream));
}

}  // namespace kestrune::tls
