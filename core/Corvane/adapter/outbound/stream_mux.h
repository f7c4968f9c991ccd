// The `smux` option: any adapter's connections as streams of a few long-lived ones.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct BrutalOption {
  bool enabled = false;
  std::string up;
  std::string down;

  static void Describe(FieldTable<BrutalOption>& field);
};

struct StreamMuxOption {
  bool enabled = false;
  std::string protocol;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  bool statistic = false;  // lists the long-lived connections too
  bool only_tcp = false;
  BrutalOption brutal_opts;

  static void Describe(FieldTable<StreamMuxOption>& field);
};

// The result goes by the adapter's name, kind and address, and closes it.
Result<BasePtr> NewStreamMux(BasePtr adapter, const StreamMuxOption& option);

}  // namespace kestrune::outbound
