#include "core/wire/websocket/upgrade.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::websocket {

std::string NewKey() { return Base64Encode(platform::RandomArray<16>()); }

std::string GetWebSocketSecAccept(std::string_view key) {
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return Base64Encode(crypto::Digest(crypto::Hash::kSha1, {AsBytes(key), AsBytes(kGuid)}));
}

http::ResponseHead AcceptResponse(const http::RequestHead& request) {
  const std::string_view key = request.headers.Get("Sec-WebSocket-Key");
  return {.status = 101,
          .headers = {{"Connection", "upgrade"},
                      {"Sec-Websocket-Accept", GetWebSocketSecAccept(key)},
                      {"Upgrade", "websocket"}}};
}

Status CheckSwitched(const http::ResponseHead& response) {
  if (response.status != 101 || !EqualsIgnoreCase(response.headers.Get("Connection"), "upgrade") ||
      !EqualsIgnoreCase(response.headers.Get("Upgrade"), "websocket")) {
    return Fail("unexpected status: {}", response.StatusLine());
  }
  return {};
}

}  // namespace kestrune::websocket
