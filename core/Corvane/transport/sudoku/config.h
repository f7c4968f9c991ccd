// What both ends of a Sudoku connection need: the key, the tables, the record method, the padding
// bounds, the HTTP mask and multiplexing. An adapter fills one per connection from its options, a
// server one at start. A configuration is a value; tables are shared.
#pragma once

#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"

namespace kestrune::sudoku {

struct ProtocolConfig {
  std::string server_address;  // client: "host:port"
  std::string key;
  std::string aead_method = "chacha20-poly1305";
  TablePtr table;  // used when `tables` is empty
  std::vector<TablePtr> tables;
  int padding_min = 10;
  int padding_max = 30;
  bool enable_pure_downlink = true;
  std::string target_address;         // client: "host:port"
  int handshake_timeout_seconds = 0;  // 0 means 5
  bool disable_http_mask = false;
  std::string http_mask_mode;  // empty or "legacy", "stream", "poll", "auto", "ws"
  bool http_mask_tls = false;
  std::string http_mask_host;
  std::string http_mask_path_root;
  std::string multiplex;            // "off", "auto", "on"
  std::string http_mask_multiplex;  // when set, instead of `multiplex`

  Status Validate() const;
  Status ValidateClient() const;
  // "off" unless a set one of the two normalises.
  std::string MultiplexMode() const;
  bool SessionMuxEnabled() const { return MultiplexMode() == "on"; }
  // The tables to try: `tables`, else `table`.
  std::vector<TablePtr> Candidates() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view text);
Result<std::string> NormalizeTableType(std::string_view text);
bool IsLegacyHTTPMaskMode(std::string_view mode);
// "stream", "poll", "auto" or "ws".
bool IsTunnelHTTPMaskMode(std::string_view mode);

// One table per pattern; no patterns give one table.
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed,
                                                          std::string_view table_type,
                                                          std::string_view pattern,
                                                          const std::vector<std::string>& patterns);
// The same, and the table without a pattern first when the uplink can take one.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view pattern,
    const std::vector<std::string>& patterns);

}  // namespace kestrune::sudoku
