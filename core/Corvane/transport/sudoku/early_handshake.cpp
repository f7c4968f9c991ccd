#include "core/Corvane/transport/sudoku/early_handshake.h"

#include "base/encoding.h"
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/memory_conn.h"
#include "platform/random.h"

namespace kestrune::sudoku {
namespace {

Result<PreparedEarlyHandshake> PrepareForTable(const ProtocolConfig& config, const TablePtr& table,
                                               ByteView payload) {
  const std::string seed = AeadSeed(config.key);
  const DirectionalBases psk = DerivePskBases(seed);
  const auto in = std::make_shared<MemoryConn>(payload);
  const auto reader =
      TRY(RecordConn::New(BuildServerObfsConn(in, config, table), config.aead_method,
                          psk.server_to_client, psk.client_to_server));
  const KipMessage message = TRY(ReadKipMessage(*reader));
  if (message.type != uint8_t(KipType::kClientHello)) {
    return Fail("unexpected handshake message: {}", message.type);
  }
  const ClientHello hello = TRY(ClientHello::Decode(message.payload));
  const uint64_t now = UnixSeconds();
  if (Skewed(hello.timestamp, now)) return Fail("time skew/replay");
  const std::string user_hash = HexEncode(hello.user_hash);
  if (!ReplayProtector::Shared().Allow(user_hash, hello.nonce, hello.timestamp, now)) {
    return Fail("replay detected");
  }
  const TablePtr resolved =
      TRY(ResolveClientHelloTable(table, config.Candidates(), hello), "resolve table hint failed");
  const Ephemeral ephemeral;
  const crypto::Secret shared =
      TRY(crypto::X25519(ephemeral.private_key, hello.client_pub), "ecdh failed");
  auto session = std::make_shared<DirectionalBases>(DeriveSessionBases(seed, shared, hello.nonce));
  ServerHello answer;
  answer.nonce = hello.nonce;
  answer.server_pub = ephemeral.public_key;
  answer.selected_features = hello.features & kFeatures;
  const auto out = std::make_shared<MemoryConn>();
  const auto writer =
      TRY(RecordConn::New(BuildServerObfsConn(out, config, resolved), config.aead_method,
                          psk.server_to_client, psk.client_to_server),
          "server early crypto setup failed");
  TRY(WriteKipMessage(*writer, KipType::kServerHello, answer.Encode()),
      "write early server hello failed");
  PreparedEarlyHandshake prepared;
  prepared.response = out->written();
  prepared.user_hash = user_hash;
  prepared.wrap = [config, resolved, session](StreamPtr tunnel) -> Result<StreamPtr> {
    return TRY(
        RecordConn::New(BuildServerObfsConn(std::move(tunnel), config, resolved),
                        config.aead_method, session->server_to_client, session->client_to_server),
        "setup server session crypto failed");
  };
  return prepared;
}

}  // namespace

Result<std::shared_ptr<EarlyClientState>> EarlyClientState::New(const ProtocolConfig& config) {
  auto state = std::make_shared<EarlyClientState>();
  state->config_ = config;
  state->seed_ = AeadSeed(config.key);
  TRY(state->Renew());
  return state;
}

Status EarlyClientState::Renew() {
  const PickedTable picked = TRY(PickClientTable(config_));
  table_ = picked.table;
  const Ephemeral ephemeral;
  private_key_ = ephemeral.private_key;
  nonce_ = platform::RandomArray<16>();
  ClientHello hello;
  hello.timestamp = UnixSeconds();
  hello.user_hash = UserHashFromKey(config_.key);
  hello.nonce = nonce_;
  hello.client_pub = ephemeral.public_key;
  hello.features = kFeatures;
  hello.table_hint = picked.hint;
  const DirectionalBases psk = DerivePskBases(seed_);
  const auto out = std::make_shared<MemoryConn>();
  const auto writer =
      TRY(RecordConn::New(BuildClientObfsConn(out, config_, picked.table), config_.aead_method,
                          psk.client_to_server, psk.server_to_client),
          "client early crypto setup failed");
  TRY(WriteKipMessage(*writer, KipType::kClientHello, hello.Encode()),
      "write early client hello failed");
  request_ = out->written();
  ready_ = false;
  return {};
}

Status EarlyClientState::HandleResponse(ByteView payload) {
  const DirectionalBases psk = DerivePskBases(seed_);
  const auto reader = TRY(
      RecordConn::New(BuildClientObfsConn(std::make_shared<MemoryConn>(payload), config_, table_),
                      config_.aead_method, psk.client_to_server, psk.server_to_client));
  const KipMessage message = TRY(ReadKipMessage(*reader), "read early server hello failed");
  if (message.type != uint8_t(KipType::kServerHello)) {
    return Fail("unexpected early handshake message: {}", message.type);
  }
  const ServerHello hello =
      TRY(ServerHello::Decode(message.payload), "decode early server hello failed");
  if (hello.nonce != nonce_) return Fail("early handshake nonce mismatch");
  const crypto::Secret shared = TRY(crypto::X25519(private_key_, hello.server_pub), "ecdh failed");
  DirectionalBases session = DeriveSessionBases(seed_, shared, nonce_);
  client_to_server_ = std::move(session.client_to_server);
  server_to_client_ = std::move(session.server_to_client);
  ready_ = true;
  return {};
}

Result<StreamPtr> EarlyClientState::WrapConn(StreamPtr tunnel) {
  if (!ready_) return Fail("early handshake not completed");
  return TRY(RecordConn::New(BuildClientObfsConn(std::move(tunnel), config_, table_),
                             config_.aead_method, client_to_server_, server_to_client_),
             "setup client session crypto failed");
}

Result<PreparedEarlyHandshake> PrepareEarlyServer(const ProtocolConfig& config, ByteView payload) {
  if (payload.empty()) return Fail("empty early payload");
  const std::vector<TablePtr> tables = config.Candidates();
  if (tables.empty()) return Fail("no tables configured");
  std::optional<Error> first;
  for (const TablePtr& table : tables) {
    Result<PreparedEarlyHandshake> prepared = PrepareForTable(config, table, payload);
    if (prepared) return prepared;
    if (!first) first = prepared.error();
  }
  return Fail(*first);
}

}  // namespace kestrune::sudoku
