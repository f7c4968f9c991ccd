// The adapters that need no server.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

// These dial the destination themselves, and refuse what would loop back into the engine.
BasePtr NewDirect();
BasePtr NewCompatible();
BasePtr NewDirectWithOption(const BasicOption& option);

// These end a connection at once, hold it without an answer, or play back an HTTP response.
// Datagrams are swallowed.
struct RejectOption : BasicOption {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string body_base64;  // wins over `body` if it decodes
  bool drop = false;

  static void Describe(FieldTable<RejectOption>& field);
};
BasePtr NewReject();
BasePtr NewRejectDrop();
BasePtr NewRejectWithOption(const RejectOption& option);
// The dispatcher never dials these two: they tell it to go on matching.
BasePtr NewPass();
BasePtr NewPassRule();

// Dialling changes the record, with which the dispatcher then matches the rules again.
struct RematchOption : BasicOption {
  std::optional<std::string> target_rematch_name;
  std::optional<std::string> target_sub_rule;

  static void Describe(FieldTable<RematchOption>& field);
};
Result<BasePtr> NewRematch(const RematchOption& option);

// The engine's own DNS service answers, whatever the destination.
BasePtr NewDnsWithOption(const BasicOption& option);

}  // namespace kestrune::outbound
