#include "core/Corvane/listener/local/http_proxy.h"

#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/client.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"

namespace kestrune::listener {
namespace {

using http::Framing;
using http::Headers;
using http::RequestHead;
using http::ResponseHead;

constexpr size_t kBodyChunk = 64 * 1024;
constexpr uint64_t kMaxSkippedBody = 256 * 1024;
// How long a client may take over a request's head, and a kept-alive one to start the next: a
// stranger who stops sending holds a task no longer.
constexpr Duration kHeadTimeout = 30s;

void RemoveProxyHeaders(Headers& headers) {
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) {
    headers.Remove(name);
  }
}

void RemoveHopByHopHeaders(Headers& headers) {
  RemoveProxyHeaders(headers);
  for (const std::string& name : ToStrings(headers.Tokens("Connection"))) {
    // The body was framed by its length, whatever the sender says of that field.
    if (!EqualsIgnoreCase(name, "Content-Length")) headers.Remove(name);
  }
  for (const char* name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) {
    headers.Remove(name);
  }
}

// "host", "host:port" or "[address]:port"; none for anything else.
NetAddr ToTarget(std::string_view authority) {
  if (Result<NetAddr> target = NetAddr::Parse(authority)) return std::move(*target);
  return NetAddr::Parse(fmt::format("{}:80", TrimSuffix(authority, ":"))).value_or(NetAddr());
}

// Turns a request for a whole URL into the request that its server expects.
bool ToOriginForm(RequestHead& request) {
  const Result<Url> url = Url::Parse(request.target);
  if (!url) return false;
  if (request.host.empty()) request.host = url->host;
  if (url->scheme != "https") request.host = std::string(TrimSuffix(request.host, ":80"));
  request.scheme = url->scheme;
  request.target = url->RequestUri();
  return !url->scheme.empty() && !request.host.empty();
}

// Copies a body from a reader or a stream to a writer or a stream, up to its end.
Status CopyBody(auto& to, auto& from) {
  while (true) {
    TRY(from.WaitReadable());
    Buffer buffer(kBodyChunk);
    const Result<size_t> count = from.Read(buffer);
    if (!count) return count.error().Is(kErrEof) ? Status() : Fail(count.error());
    TRY(to.Write(buffer.view().first(*count)));
  }
}

// One client's connection. Each step that serves a request gives whether another may follow.
class Session {
 public:
  Session(const BufferedConnPtr& client, const auth::Authenticator* authenticator, const Site& site)
      : client_(client), authenticator_(authenticator), site_(site) {}

  // The record of a tunnel that the client has been granted, or null when it is done.
  MetadataPtr Serve() {
    AwaitHead();
    while (Result<RequestHead> request = http::ReadRequestHead(*client_)) {
      // A body, a tunnel or an upgraded protocol may be as slow as it likes.
      client_->SetReadDeadline(kNoDeadline);
      keep_alive_ = EqualsIgnoreCase(Trim(request->headers.Get("Proxy-Connection")), "keep-alive");
      version_ = request->version;
      const Result<Framing> framing = http::RequestFraming(*request);
      const int refusal = framing ? Authenticate(*request) : 400;
      if (refusal != 0) {
        if (!Refuse(refusal, framing.value_or(Framing{Framing::kUntilClose}))) break;
      } else if (request->method == "CONNECT") {
        // A tunnel to nowhere would be granted only to be closed at once.
        const NetAddr target = ToTarget(request->target);
        if (target.IsValid()) return GrantTunnel(target);
        if (!Refuse(400, *framing)) break;
      } else if (request->headers.HasToken("Connection", "Upgrade")) {
        (void)Upgrade(std::move(*request), *framing);
        break;
      } else if (!Forward(std::move(*request), *framing)) {
        break;
      }
    }
    return nullptr;
  }

 private:
  // The status to refuse with, or 0. After one good login, a request may leave it out.
  int Authenticate(const RequestHead& request) {
    const std::string_view field = request.headers.Get("Proxy-Authorization");
    const std::optional<http::Credentials> login = http::ParseBasicAuth(field);
    if (authenticator_ != nullptr) {
      const bool offered = StartsWithIgnoreCase(field, "Basic ");
      if (!offered && !trusted_) return 407;
      if (offered && !(login && authenticator_->Verify(login->user, login->password))) {
        log::Infoln("Auth failed from {}", client_->RemoteAddr());
        return 403;
      }
    }
    trusted_ = true;
    // A request that leaves the login out is the logged-in user's. A connection to a server
    // belongs to the user for whom it was routed.
    const std::string user = login ? login->user : user_;
    if (std::exchange(user_, user) != user && upstream_) upstream_->CloseIdleConnections();
    log::Debugln("Auth success from {} -> {}", client_->RemoteAddr(), user_);
    return 0;
  }

  void AwaitHead() { client_->SetReadDeadline(After(kHeadTimeout)); }

  MetadataPtr Describe(const NetAddr& target, InboundType type) const {
    return inbound::NewSocket(target, *client_, type, site_.additions.WithInUser(user_));
  }

  MetadataPtr GrantTunnel(const NetAddr& target) {
    const std::string_view granted = version_ == http::Version::kHttp10
                                         ? "HTTP/1.0 200 Connection established\r\n\r\n"
                                         : "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!client_->Write(AsBytes(granted))) return nullptr;
    return Describe(target, InboundType::kHttps);
  }

  Result<StreamPtr> Dial(const NetAddr& server) const {
    return inner::PipeThrough(*site_.tunnel, Describe(server, InboundType::kHttp));
  }

  Status Upgrade(RequestHead request, const Framing& framing) {
    RemoveProxyHeaders(request.headers);
    ToOriginForm(request);
    const BufferedConnPtr server = NewBufferedConn(TRY(Dial(ToTarget(request.host))));
    const Bytes request_head = TRY(http::Serialize(request));
    TRY(server->Write(request_head));
    TRY(PassBody(*server, *client_, framing));

    ResponseHead response = TRY(http::ReadResponseHead(*server));
    RemoveProxyHeaders(response.headers);
    const Framing response_framing = TRY(http::ResponseFraming(request.method, response));
    const Bytes response_head = TRY(http::Serialize(response));
    TRY(client_->Write(response_head));
    if (response.status != 101) return PassBody(*client_, *server, response_framing);
    Relay(*client_, *server);
    return {};
  }

  static Status PassBody(Stream& to, BufferedConn& from, const Framing& framing) {
    http::BodyReader reader(from, framing);
    http::BodyWriter writer(to, framing);
    TRY(CopyBody(writer, reader));
    return writer.Finish(reader.trailers());
  }

  bool Forward(RequestHead request, const Framing& framing) {
    if (!ToOriginForm(request)) return Refuse(400, framing);
    // A client of HTTP/1.0 would take an interim answer for the answer.
    const bool expects_go_ahead =
        version_ != http::Version::kHttp10 && request.headers.HasToken("Expect", "100-continue");
    request.headers.Remove("Expect");
    RemoveHopByHopHeaders(request.headers);
    Result<http::CallPtr> upload = framing.empty() ? nullptr : Upstream().Open({}, request, true);
    if (!upload) return Refuse(502, framing);
    if (expects_go_ahead && *upload) (void)client_->Write(AsBytes("HTTP/1.1 100 Continue\r\n\r\n"));

    // Alongside the exchange, a task sends the body and then waits for the next request. A client
    // that hangs up instead ends the exchange.
    CancelSource exchange;
    std::atomic<bool> uploaded = framing.empty();
    TaskGroup reader;
    const bool reading = reader.Spawn([&, call = *upload]() mutable {
      http::BodyReader body(*client_, framing);
      const Status sent = call ? CopyBody(*call, body) : Status();
      uploaded = sent.has_value();
      if (call && !(sent && call->CloseWrite())) return call->SetReadDeadline(After(1s));
      if (!client_->Peek(1)) {
        exchange.Cancel();
        if (call) call->SetDeadline(kExpired);
      }
    });
    const bool more = reading && Answer(exchange.context(), request, *upload) && uploaded;
    if (more) {
      AwaitHead();
    } else {
      client_->Close();
      if (*upload) (*upload)->Close();
    }
    reader.Wait();
    return more;
  }

  bool Answer(const Context& ctx, const RequestHead& request, const http::CallPtr& upload) {
    const Result<http::Response> response = [&]() -> Result<http::Response> {
      if (upload == nullptr) return Upstream().Do(ctx, request);
      ResponseHead head = TRY(upload->ReadResponse());
      return http::Response{std::move(head), upload};
    }();
    if (!response) return Refuse(502, {});

    ResponseHead head = *response;
    Framing framing = http::ResponseFraming(request.method, head).value_or(Framing());
    const bool sized = framing.kind == Framing::kLength;
    if (!sized || framing.empty()) {
      keep_alive_ &= framing.kind != Framing::kUntilClose && KeepsAlive(head.version, head.headers);
    }
    RemoveHopByHopHeaders(head.headers);
    if (!sized) {
      // Chunks let the client tell a body that broke off from a whole one.
      const bool chunked = version_ == http::Version::kHttp11;
      framing = {chunked ? Framing::kChunked : Framing::kUntilClose};
      keep_alive_ &= chunked;
      head.headers.Remove("Content-Length");
      if (chunked) head.headers.Set("Transfer-Encoding", "chunked");
    }
    http::BodyWriter body(*client_, framing);
    return WriteHead(std::move(head)) && CopyBody(body, *response->body) &&
           body.Finish(response->body->Trailers()) && keep_alive_;
  }

  // `unread` is the body that the client may still be sending.
  bool Refuse(int status, const Framing& unread) {
    keep_alive_ &= unread.kind == Framing::kLength && unread.length <= kMaxSkippedBody;
    ResponseHead head{.status = status, .headers = {{"Content-Length", "0"}}};
    if (status == 407) head.headers.Set("Proxy-Authenticate", "Basic");
    // The body that is skipped shares the budget of the next head, and so does the refusal: a
    // stranger who reads none of them would otherwise hold the task for good once they fill what
    // the system keeps for him.
    AwaitHead();
    client_->SetWriteDeadline(After(kHeadTimeout));
    const Status written = WriteHead(std::move(head));
    client_->SetWriteDeadline(kNoDeadline);
    return written && keep_alive_ && SkipBytes(*client_, unread.length);
  }

  Status WriteHead(ResponseHead head) {
    head.version = version_;
    head.headers.Set("Connection", keep_alive_ ? "keep-alive" : "close");
    if (keep_alive_) {
      head.headers.Set("Proxy-Connection", "keep-alive");
      head.headers.Set("Keep-Alive", "timeout=4");
    }
    const Bytes text = TRY(http::Serialize(head));
    return client_->Write(text);
  }

  http::Client& Upstream() {
    if (upstream_ == nullptr) {
      upstream_ = std::make_unique<http::Client>(http::ClientOptions{
          .dial = [this](const Context&, const NetAddr& server) { return Dial(server); },
          .tls = ca::GetTLSConfig({}).value(),
          .http2 = false,
          .idle_timeout = 90s,
      });
    }
    return *upstream_;
  }

  const BufferedConnPtr& client_;
  const auth::Authenticator* const authenticator_;
  const Site& site_;
  std::unique_ptr<http::Client> upstream_;
  bool trusted_ = false;
  // Of the request being served.
  std::string user_;
  http::Version version_ = http::Version::kHttp11;
  bool keep_alive_ = false;
};

// Kept out of its caller, whose frame lies on the stack for as long as a tunnel lasts.
[[gnu::noinline]] MetadataPtr ServeRequests(const BufferedConnPtr& client,
                                            const auth::Authenticator* authenticator,
                                            const Site& site) {
  return Session(client, authenticator, site).Serve();
}

}  // namespace

void HandleHttp(const BufferedConnPtr& client, const auth::Authenticator* authenticator,
                const Site& site) {
  MetadataPtr tunnel = ServeRequests(client, authenticator, site);
  if (tunnel == nullptr) return client->Close();
  site.tunnel->HandleTCPConn(client, std::move(tunnel));
}

}  // namespace kestrune::listener
