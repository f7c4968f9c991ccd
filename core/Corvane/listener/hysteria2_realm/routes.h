// The HTTP interface of a rendezvous service. Owners register a realm, keep it with heartbeats and
// read its events; clients ask to meet an owner, which the service passes on as a punch event and
// whose answer, or registered addresses, it gives back. It carries no proxied traffic.
#pragma once

#include "core/Corvane/listener/hysteria2_realm/realm_store.h"
#include "core/wire/http/server.h"

namespace kestrune::realm {

inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr Duration kConnectWait = std::chrono::seconds(10);

http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace kestrune::realm
