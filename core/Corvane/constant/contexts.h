// What the engine keeps of one inbound connection, and of one DNS query, while it handles it.
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/constant/metadata.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune {

struct ConnContext {
  ConnContext(StreamPtr stream, MetadataPtr record)
      : metadata(std::move(record)), conn(NewBufferedConn(std::move(stream))) {}

  const UUID id = NewUUIDV4();
  const MetadataPtr metadata;
  const BufferedConnPtr conn;
};

struct DNSContext : Context {
  static constexpr std::string_view kHost = "host";
  static constexpr std::string_view kFakeIP = "fakeip";
  static constexpr std::string_view kRaw = "raw";

  explicit DNSContext(const Context& ctx) : Context(ctx) {}

  const UUID id = NewUUIDV4();
  // How the query was answered: one of the three above.
  std::string_view type;
};

}  // namespace kestrune
