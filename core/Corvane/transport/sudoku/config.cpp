#include "core/Corvane/transport/sudoku/config.h"

#include "base/text.h"

namespace kestrune::sudoku {
namespace {

std::string Lower(std::string_view text) { return ToLower(Trim(text)); }

bool IsPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::vector<std::string> NormalizePatterns(std::string_view single,
                                           const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  return {std::string(Trim(single).empty() ? "" : single)};
}

}  // namespace

Status ProtocolConfig::Validate() const {
  if (!table && tables.empty()) return Fail("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i]) return Fail("tables[{}] cannot be nil", i);
  }
  if (key.empty()) return Fail("key cannot be empty");
  if (aead_method != "aes-128-gcm" && aead_method != "chacha20-poly1305" && aead_method != "none") {
    return Fail("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none",
                aead_method);
  }
  if (padding_min < 0 || padding_min > 100) {
    return Fail("padding-min must be between 0 and 100, got {}", padding_min);
  }
  if (padding_max < 0 || padding_max > 100) {
    return Fail("padding-max must be between 0 and 100, got {}", padding_max);
  }
  if (padding_max < padding_min) {
    return Fail("padding-max ({}) must be >= padding-min ({})", padding_max, padding_min);
  }
  if (handshake_timeout_seconds < 0) {
    return Fail("handshake-timeout must be >= 0, got {}", handshake_timeout_seconds);
  }
  if (const std::string mode = Lower(http_mask_mode);
      !mode.empty() && mode != "legacy" && !IsTunnelHTTPMaskMode(mode)) {
    return Fail("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws",
                http_mask_mode);
  }
  if (std::string_view root = Trim(http_mask_path_root); !root.empty()) {
    root = Trim(root, "/");
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Fail("invalid http-mask-path-root: must be a single path segment");
    }
    for (const char c : root) {
      if (!IsPathCharacter(c)) {
        return Fail("invalid http-mask-path-root: contains invalid character '{}'", c);
      }
    }
  }
  if (const auto mode = NormalizeMultiplexMode(multiplex); !mode) {
    return Fail("invalid multiplex: {}", mode.error().text());
  }
  if (const auto mode = NormalizeMultiplexMode(http_mask_multiplex); !mode) {
    return Fail("invalid http-mask-multiplex: {}", mode.error().text());
  }
  return {};
}

Status ProtocolConfig::ValidateClient() const {
  TRY(Validate());
  if (server_address.empty()) return Fail("server address cannot be empty");
  if (target_address.empty()) return Fail("target address cannot be empty");
  return {};
}

std::string ProtocolConfig::MultiplexMode() const {
  for (const std::string* mode : {&http_mask_multiplex, &multiplex}) {
    if (Trim(*mode).empty()) continue;
    const Result<std::string> normal = NormalizeMultiplexMode(*mode);
    return normal ? *normal : "off";
  }
  return "off";
}

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  if (!tables.empty()) return tables;
  if (table) return {table};
  return {};
}

Result<std::string> NormalizeMultiplexMode(std::string_view text) {
  const std::string mode = Lower(text);
  if (mode.empty() || mode == "off") return std::string("off");
  if (mode == "on" || mode == "auto") return mode;
  return Fail("{}, must be one of: off, auto, on", Quote(text));
}

Result<std::string> NormalizeTableType(std::string_view text) {
  Result<std::string> normal = NormalizeASCIIMode(text);
  if (!normal) {
    return Fail(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
        "up_entropy_down_ascii");
  }
  return normal;
}

bool IsLegacyHTTPMaskMode(std::string_view mode) {
  const std::string lowered = Lower(mode);
  return lowered.empty() || lowered == "legacy";
}

bool IsTunnelHTTPMaskMode(std::string_view mode) {
  const std::string lowered = Lower(mode);
  return lowered == "stream" || lowered == "poll" || lowered == "auto" || lowered == "ws";
}

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view pattern,
    const std::vector<std::string>& patterns) {
  TRY(ParseASCIIMode(table_type));
  std::vector<TablePtr> tables;
  for (const std::string& each : NormalizePatterns(pattern, patterns)) {
    tables.push_back(TRY(Table::NewWithCustom(seed, table_type, Trim(each))));
  }
  return tables;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view pattern,
    const std::vector<std::string>& patterns) {
  const AsciiModes modes = TRY(ParseASCIIMode(table_type));
  std::vector<std::string> all = NormalizePatterns(pattern, patterns);
  if (modes.up == LayoutKind::kEntropy && !Trim(all.front()).empty()) all.insert(all.begin(), "");
  return NewTablesWithCustomPatterns(seed, table_type, "", all);
}

}  // namespace kestrune::sudoku
