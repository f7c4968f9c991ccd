// The Sudoku adapter: streams and datagrams to a server of our own obfuscated protocol, one
// connection each or many streams over one multiplexed connection.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct SudokuHTTPMaskOption {
  bool disable = false;
  std::string mode;
  bool tls = false;
  std::string host;
  std::string path_root;
  std::string multiplex;

  static void Describe(FieldTable<SudokuHTTPMaskOption>& field);
};

struct SudokuOption : ServerOption {
  std::string key;
  std::string aead_method;
  std::optional<int> padding_min;
  std::optional<int> padding_max;
  std::string table_type;
  std::optional<bool> enable_pure_downlink;
  std::optional<bool> http_mask;
  std::string http_mask_mode;
  bool http_mask_tls = false;
  std::string http_mask_host;
  std::string path_root;
  std::string multiplex;
  std::string http_mask_multiplex;
  std::optional<SudokuHTTPMaskOption> httpmask;
  std::string custom_table;
  std::vector<std::string> custom_tables;

  static void Describe(FieldTable<SudokuOption>& field);
};

Result<BasePtr> NewSudoku(const SudokuOption& option);

}  // namespace kestrune::outbound
