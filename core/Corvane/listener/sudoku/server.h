// The Sudoku server. A connection whose handshake fails after the server began to read it can go,
// with every byte the client sent, to a fallback service.
#pragma once

#include "core/Corvane/listener/frame/options.h"

namespace kestrune::listener {

struct SudokuHTTPMaskOption {
  bool disable = false;
  std::string mode;
  std::string path_root;

  static void Describe(FieldTable<SudokuHTTPMaskOption>& field);
};

struct SudokuOption : BaseOption {
  std::string key;
  std::string aead_method;
  std::optional<int> padding_min;
  std::optional<int> padding_max;
  std::string table_type;
  std::optional<int> handshake_timeout;
  std::optional<bool> enable_pure_downlink;
  std::string custom_table;
  std::vector<std::string> custom_tables;
  bool disable_http_mask = false;
  std::string http_mask_mode;
  std::string path_root;
  std::string fallback;
  std::optional<SudokuHTTPMaskOption> httpmask;
  bridge::MuxOption mux_option;

  static void Describe(FieldTable<SudokuOption>& field);
};

Result<InboundListenerPtr> NewSudoku(const SudokuOption& option);

}  // namespace kestrune::listener
