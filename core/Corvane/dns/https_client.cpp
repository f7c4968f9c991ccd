// DNS over HTTPS (RFC 8484).
#include "base/url.h"
#include "core/Corvane/dns/transports.h"
#include "core/wire/http/client.h"

namespace kestrune::dns {
namespace {

constexpr char kMediaType[] = "application/dns-message";

// Posts each query to one URL. The request head is built once, in the constructor, and the
// exchanges only read it, so tasks that ask at once can share it.
class HttpsClient final : public Client {
 public:
  HttpsClient(const Url& url, http::ClientOptions options)
      : request_{.method = "POST",
                 .target = url.RequestUri(),
                 .host = url.host,
                 .scheme = url.scheme,
                 .headers = {{"Accept", kMediaType}, {"Content-Type", kMediaType}}},
        client_(std::move(options)) {
    // The name and password go into a header alone; Address() is put together from the scheme and
    // host, which keeps them out of log lines.
    if (!url.user) return;
    request_.headers.Set("Authorization",
                         http::BasicAuth(url.user->name, url.user->password.value_or("")));
  }

  std::string Address() const override { return request_.scheme + "://" + request_.host; }
  void ResetConnection() override { client_.CloseIdleConnections(); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    Result<Message> reply = Exchange(ctx, query);
    // A connection that has died with the network would swallow the next queries too.
    if (!reply && reply.error().IsTimeout()) ResetConnection();
    return reply;
  }

 private:
  Result<Message> Exchange(const Context& ctx, const Message& query) {
    Message sent = query;
    // The query goes out with the id 0, and the reply is checked against that copy, not against
    // `query`. The asker's id is put back last: a query with the id 4660 is sent as 0 and its
    // reply returned as 4660.
    sent.set_id(0);
    const Bytes wire = TRY(sent.Pack());
    // A DNS query changes nothing at the server, so sending it twice does no harm although it is a
    // POST.
    const http::Response response = TRY(client_.Do(ctx, request_, wire, /*repeatable=*/true));
    if (response.status != 200) return Fail("{} answered {}", Address(), response.StatusLine());
    const Bytes body = TRY(response.ReadBody(0xffff));
    Message reply = TRY(ParseReply(body, sent));
    reply.set_id(query.id());
    return reply;
  }

  http::RequestHead request_;
  http::Client client_;
};

}  // namespace

Result<ClientPtr> NewHttpsClient(std::string_view url_text, DialerPtr dialer, tls::ClientConfig tls,
                                 bool reuse) {
  const Url url = TRY(Url::Parse(url_text));
  return std::make_shared<HttpsClient>(
      url, http::ClientOptions{
               .dial = [dialer](const Context& ctx,
                                const NetAddr& to) { return dialer->DialContext(ctx, "tcp", to); },
               .tls = std::move(tls),
               .max_idle_connections = reuse ? 4u : 0u,
           });
}

}  // namespace kestrune::dns
