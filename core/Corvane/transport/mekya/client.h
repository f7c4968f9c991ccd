// The client end of mekya. Each connection is an mKCP conversation whose datagrams travel in the
// POST requests of a session of its own, named by a random id: a request waits a little for more
// datagrams and then goes, and its response streams back the server's datagrams for the session.
// An idle session still asks once per polling interval.
#pragma once

#include <functional>

#include "base/url.h"
#include "core/Corvane/transport/mekya/config.h"
#include "core/wire/http/client.h"

namespace kestrune::mekya {

// Gives a connection to the server with TLS on, offering HTTP/2 and HTTP/1.1: what it negotiated
// is what its requests speak.
using DialTls = std::function<Result<StreamPtr>(const Context&)>;

// "https" is the only scheme, and the one assumed.
Result<Url> NormalizeUrl(std::string_view text);

// Any task may call it. A request whose answer's head has not come within `head_timeout` is given
// up, with its datagrams.
class Client {
 public:
  static Result<std::shared_ptr<Client>> New(const Config& config, DialTls dial,
                                             Duration head_timeout = 30s);
  ~Client() { Close(); }

  Result<StreamPtr> Dial(const Context& ctx);
  // Ends every session.
  void Close();

  struct Shared;

 private:
  Client() = default;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune::mekya
