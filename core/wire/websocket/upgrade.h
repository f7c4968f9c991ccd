// The parts of the opening handshake of RFC 6455 that do not depend on who reads and writes HTTP.
#pragma once

#include "core/wire/http/message.h"

namespace kestrune::websocket {

// A fresh Sec-WebSocket-Key, and the Sec-WebSocket-Accept that answers one.
std::string NewKey();
std::string GetWebSocketSecAccept(std::string_view key);

// The answer that accepts a request.
http::ResponseHead AcceptResponse(const http::RequestHead& request);
// Whether an answer is the switch of protocols that was asked for.
Status CheckSwitched(const http::ResponseHead& response);

}  // namespace kestrune::websocket
