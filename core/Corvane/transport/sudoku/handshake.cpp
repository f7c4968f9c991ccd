#include "core/Corvane/transport/sudoku/handshake.h"

#include "base/encoding.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/Corvane/transport/sudoku/memory_conn.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/request_disguise.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/conn.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/random.h"

namespace kestrune::sudoku {
namespace {

constexpr size_t kMaxProbe = 65536;
constexpr size_t kMaxTables = 255;

// Whether `table` decodes a current client hello from the bytes; a lack of bytes is kErrEof or
// kErrUnexpectedEof.
Status ProbeTable(ByteView bytes, const ProtocolConfig& config, const TablePtr& table,
                  const DirectionalBases& psk, uint64_t now) {
  const auto decoder =
      std::make_shared<SudokuConn>(std::make_shared<MemoryConn>(bytes), table, 0, 0, false);
  const auto conn =
      TRY(RecordConn::New(decoder, config.aead_method, psk.server_to_client, psk.client_to_server));
  const KipMessage message = TRY(ReadKipMessage(*conn));
  if (message.type != uint8_t(KipType::kClientHello)) {
    return Fail("unexpected handshake message: {}", message.type);
  }
  const ClientHello hello = TRY(ClientHello::Decode(message.payload));
  if (Skewed(hello.timestamp, now)) return Fail("time skew/replay");
  return {};
}

// The one table that decodes the client's first bytes, which stay in `reader`.
Result<TablePtr> SelectTableByProbe(BufferedConn& reader, const ProtocolConfig& config,
                                    std::vector<TablePtr> candidates, const DirectionalBases& psk) {
  if (candidates.size() > kMaxTables) {
    return Fail("too many table candidates: {}", candidates.size());
  }
  std::erase(candidates, nullptr);
  if (candidates.empty()) return Fail("no table candidates");
  // A table decodes only the bytes that it takes for hints, so one whose hints are as many as at
  // its last look, short of bytes then, is short of them still and is not looked at again: else
  // a stranger who sends what every table drops, a byte at a time, has every table decode all
  // the bytes so far again for each.
  struct Running {
    TablePtr table;
    size_t scanned = 0;  // of the bytes seen
    size_t hints = 0;
    std::optional<size_t> probed;  // the hints at the last look
  };
  std::vector<Running> running;
  running.reserve(candidates.size());
  for (TablePtr& table : candidates) running.push_back({std::move(table)});
  while (running.size() > 1) {
    const ByteView seen = reader.PeekBuffered();
    for (auto at = running.begin(); at != running.end();) {
      const ByteLayout& layout = at->table->layout();
      for (const uint8_t byte : seen.subspan(at->scanned)) at->hints += layout.IsHint(byte);
      at->scanned = seen.size();
      if (at->probed == at->hints) {
        ++at;
        continue;
      }
      at->probed = at->hints;
      const Status probed = ProbeTable(seen, config, at->table, psk, UnixSeconds());
      if (probed) return at->table;
      const bool short_of_bytes =
          probed.error().Is(kErrEof) || probed.error().Is(kErrUnexpectedEof);
      at = short_of_bytes ? std::next(at) : running.erase(at);
    }
    if (running.empty()) return Fail("handshake table selection failed");
    if (seen.size() >= kMaxProbe) return Fail("handshake probe exceeded {} bytes", kMaxProbe);
    TRY(reader.ReadOnce(), "handshake probe read failed");
  }
  return running.front().table;
}

Failure Suspicious(const Error& error) { return Fail(Error(error.text(), Error(kErrSuspicious))); }

}  // namespace

bool Skewed(uint64_t timestamp, uint64_t now) {
  return (timestamp > now ? timestamp - now : now - timestamp) > kMaxSkewSeconds;
}

Result<PickedTable> PickClientTable(const ProtocolConfig& config) {
  const std::vector<TablePtr> candidates = config.Candidates();
  if (candidates.empty()) return Fail("no table configured");
  if (candidates.size() == 1) return PickedTable{candidates[0], std::nullopt};
  const uint8_t byte = platform::RandomArray<1>()[0];
  const TablePtr& table = candidates[byte % candidates.size()];
  return PickedTable{table, table->Hint()};
}

StreamPtr BuildClientObfsConn(const StreamPtr& raw, const ProtocolConfig& config,
                              const TablePtr& table) {
  auto uplink =
      std::make_shared<SudokuConn>(raw, table, config.padding_min, config.padding_max, false);
  const TablePtr down = OppositeOf(table);
  StreamPtr reader;
  if (!config.enable_pure_downlink) {
    reader = std::make_shared<PackedConn>(raw, down, config.padding_min, config.padding_max);
  } else if (down.get() != table.get()) {
    reader = std::make_shared<SudokuConn>(raw, down, config.padding_min, config.padding_max, false);
  } else {
    return uplink;
  }
  return std::make_shared<SplitConn>(raw, std::move(reader), std::move(uplink),
                                     std::vector<Closer>{});
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& candidates,
                                         const ClientHello& hello) {
  if (!hello.table_hint || *hello.table_hint == probed->Hint()) return probed;
  for (const TablePtr& candidate : candidates) {
    if (!candidate || candidate->Hint() != *hello.table_hint) continue;
    if (candidate == probed || (candidate->IsASCII() && probed->IsASCII())) return candidate;
    return Fail("table hint {} mismatches probed uplink table", *hello.table_hint);
  }
  return Fail("unknown table hint: {}", *hello.table_hint);
}

StreamPtr BuildServerObfsConn(const StreamPtr& raw, const ProtocolConfig& config,
                              const TablePtr& table) {
  auto uplink =
      std::make_shared<SudokuConn>(raw, table, config.padding_min, config.padding_max, false);
  DownlinkWriter downlink = NewServerDownlinkWriter(
      raw, OppositeOf(table), config.padding_min, config.padding_max, config.enable_pure_downlink);
  return std::make_shared<SplitConn>(raw, std::move(uplink), std::move(downlink.writer),
                                     std::move(downlink.closers));
}

Result<StreamPtr> ClientHandshake(StreamPtr raw, const ProtocolConfig& config, uint64_t now) {
  TRY(config.Validate(), "invalid config");
  if (!config.disable_http_mask && IsLegacyHTTPMaskMode(config.http_mask_mode)) {
    TRY(WriteRandomRequestHeader(*raw, config.server_address, config.http_mask_path_root),
        "write http mask failed");
  }
  const PickedTable picked = TRY(PickClientTable(config));
  const std::string seed = AeadSeed(config.key);
  const StreamPtr obfs = BuildClientObfsConn(raw, config, picked.table);
  const DirectionalBases psk = DerivePskBases(seed);
  const std::shared_ptr<RecordConn> conn =
      TRY(RecordConn::New(obfs, config.aead_method, psk.client_to_server, psk.server_to_client),
          "setup crypto failed");

  const auto exchange = [&]() -> Status {
    const Ephemeral ephemeral;
    ClientHello hello;
    hello.timestamp = now;
    hello.user_hash = UserHashFromKey(config.key);
    hello.nonce = platform::RandomArray<16>();
    hello.client_pub = ephemeral.public_key;
    hello.features = kFeatures;
    hello.table_hint = picked.hint;
    TRY(WriteKipMessage(*conn, KipType::kClientHello, hello.Encode()), "write client hello failed");
    const KipMessage answer = TRY(ReadKipMessage(*conn), "read server hello failed");
    if (answer.type != uint8_t(KipType::kServerHello)) {
      return Fail("unexpected handshake message: {}", answer.type);
    }
    const ServerHello server =
        TRY(ServerHello::Decode(answer.payload), "decode server hello failed");
    if (server.nonce != hello.nonce) return Fail("handshake nonce mismatch");
    const crypto::Secret shared =
        TRY(crypto::X25519(ephemeral.private_key, server.server_pub), "ecdh failed");
    const DirectionalBases session = DeriveSessionBases(seed, shared, hello.nonce);
    TRY(conn->Rekey(session.client_to_server, session.server_to_client), "rekey failed");
    return {};
  };
  if (Status status = exchange(); !status) {
    obfs->Close();
    return Fail(status.error());
  }
  return StreamPtr(conn);
}

Result<Accepted> ServerHandshake(const StreamPtr& raw, const ProtocolConfig& config,
                                 Bytes& replay) {
  TRY(config.Validate(), "invalid config");
  // The tunnel has seen the handshake already.
  if (const auto* early = dynamic_cast<const EarlyHandshakeConn*>(raw.get())) {
    return Accepted{raw, early->user_hash()};
  }
  const int seconds = config.handshake_timeout_seconds > 0 ? config.handshake_timeout_seconds : 5;
  raw->SetReadDeadline(After(std::chrono::seconds(seconds)));
  struct ClearDeadline {
    Stream& conn;
    ~ClearDeadline() { conn.SetReadDeadline(kNoDeadline); }
  } clear{*raw};

  const auto reader = std::make_shared<BufferedConn>(raw);
  Bytes header;
  const auto give_back = [&](ByteView recorded) {
    replay = header;
    replay.insert(replay.end(), recorded.begin(), recorded.end());
    const ByteView waiting = reader->PeekBuffered();
    replay.insert(replay.end(), waiting.begin(), waiting.end());
  };

  if (!config.disable_http_mask && IsLegacyHTTPMaskMode(config.http_mask_mode)) {
    const Result<MutableBytes> start = reader->Peek(4);
    if (start && LooksLikeHTTPRequestStart(*start)) {
      if (Status consumed = ConsumeHeader(*reader, header); !consumed) {
        give_back({});
        return Suspicious(consumed.error().Wrap("invalid http header"));
      }
    } else if (!start && !start.error().Is(kErrEof) && !start.error().Is(kErrUnexpectedEof) &&
               !start.error().IsTimeout()) {
      return Fail(start.error());
    }
  }

  const std::vector<TablePtr> candidates = config.Candidates();
  const std::string seed = AeadSeed(config.key);
  const DirectionalBases psk = DerivePskBases(seed);
  const Result<TablePtr> probed = SelectTableByProbe(*reader, config, candidates, psk);
  if (!probed) {
    give_back({});
    return Suspicious(probed.error());
  }

  const auto decoder =
      std::make_shared<SudokuConn>(reader, *probed, config.padding_min, config.padding_max, true);
  DownlinkWriter downlink =
      NewServerDownlinkWriter(reader, OppositeOf(*probed), config.padding_min, config.padding_max,
                              config.enable_pure_downlink);
  const auto stream = std::make_shared<SplitConn>(reader, decoder, std::move(downlink.writer),
                                                  std::move(downlink.closers));
  const std::shared_ptr<RecordConn> conn =
      TRY(RecordConn::New(stream, config.aead_method, psk.server_to_client, psk.client_to_server),
          "setup crypto failed");

  const auto exchange = [&]() -> Result<std::string> {
    const KipMessage message = TRY(ReadKipMessage(*conn), "handshake read failed");
    if (message.type != uint8_t(KipType::kClientHello)) {
      return Fail("unexpected handshake message: {}", message.type);
    }
    const ClientHello hello =
        TRY(ClientHello::Decode(message.payload), "decode client hello failed");
    const uint64_t now = UnixSeconds();
    if (Skewed(hello.timestamp, now)) return Fail("time skew/replay");
    const std::string user_hash = HexEncode(hello.user_hash);
    if (!ReplayProtector::Shared().Allow(user_hash, hello.nonce, hello.timestamp, now)) {
      return Fail("replay");
    }
    const TablePtr resolved =
        TRY(ResolveClientHelloTable(*probed, candidates, hello), "resolve table hint failed");
    if (resolved != *probed) {
      DownlinkWriter switched =
          NewServerDownlinkWriter(reader, OppositeOf(resolved), config.padding_min,
                                  config.padding_max, config.enable_pure_downlink);
      stream->ReplaceWriter(std::move(switched.writer), std::move(switched.closers));
    }
    const Ephemeral ephemeral;
    const crypto::Secret shared =
        TRY(crypto::X25519(ephemeral.private_key, hello.client_pub), "ecdh failed");
    const DirectionalBases session = DeriveSessionBases(seed, shared, hello.nonce);
    ServerHello answer;
    answer.nonce = hello.nonce;
    answer.server_pub = ephemeral.public_key;
    answer.selected_features = hello.features & kFeatures;
    TRY(WriteKipMessage(*conn, KipType::kServerHello, answer.Encode()),
        "write server hello failed");
    TRY(conn->Rekey(session.server_to_client, session.client_to_server), "rekey failed");
    return user_hash;
  };
  Result<std::string> user_hash = exchange();
  if (!user_hash) {
    give_back(decoder->Recorded());
    return Suspicious(user_hash.error());
  }
  decoder->StopRecording();
  return Accepted{conn, std::move(*user_hash)};
}

Result<ServerSession> ReadServerSession(Stream& conn) {
  while (true) {
    const KipMessage message = TRY(ReadKipMessage(conn));
    switch (KipType(message.type)) {
      case KipType::kKeepAlive:
        continue;
      case KipType::kOpenTcp: {
        ByteReader reader(message.payload);
        return ServerSession{SessionType::kStream,
                             TRY(DecodeAddress(reader), "decode target address failed")};
      }
      case KipType::kStartMux:
        return ServerSession{SessionType::kMux, {}};
      case KipType::kStartUoT:
        return ServerSession{SessionType::kUoT, {}};
      default:
        return Fail("unknown kip message: {}", message.type);
    }
  }
}

bool ReplayProtector::Allow(std::string_view user_hash, const std::array<uint8_t, 16>& nonce,
                            uint64_t timestamp, uint64_t now) {
  const std::string user(user_hash.empty() ? "_" : user_hash);
  const std::lock_guard lock(mutex_);
  const auto prune = [now](auto& set) {
    std::erase_if(set, [now](const auto& entry) { return entry.second <= now; });
  };
  // Now and then every set is pruned, and a set left empty goes.
  if (now >= last_sweep_ + kWindowSeconds / 2) {
    last_sweep_ = now;
    for (auto set = users_.begin(); set != users_.end();) {
      prune(set->second);
      set = set->second.empty() ? users_.erase(set) : std::next(set);
    }
  }
  auto& nonces = users_[user];
  prune(nonces);
  // A hello passes for as long as its time is within the skew of now, so its nonce stays as long.
  const uint64_t expiry = std::max(now, timestamp) + kWindowSeconds + 1;
  if (const auto seen = nonces.find(nonce); seen != nonces.end()) return false;
  if (nonces.size() >= kMaxNonces) return false;
  nonces.emplace(nonce, expiry);
  return true;
}

ReplayProtector& ReplayProtector::Shared() {
  static ReplayProtector protector;
  return protector;
}

}  // namespace kestrune::sudoku
