// DNS over QUIC (RFC 9250) and DNS over HTTPS on HTTP/3: one QUIC connection per upstream, kept for
// the queries that follow and dialled again once it has ended.
#include <mutex>

#include "base/url.h"
#include "core/Corvane/dns/transports.h"
#include "core/wire/http3/client.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::dns {
namespace {

constexpr char kMediaType[] = "application/dns-message";

// Whether the asker has stopped waiting, as when another upstream answered first. That says
// nothing of the connection, which other queries may be using.
bool GivenUp(const Context& ctx) {
  const Status state = ctx.Check();
  return !state && state.error().Is(kErrCanceled);
}

// After a failed query, ends the connection that it was asked on, which the next query then dials
// again. It takes no lock: the query may have failed while another was dialling a new connection.
void Drop(quic::Connection& used) { used.CloseWithError(0, ""); }

// The connection to one QUIC upstream. Any task may ask for it.
class QuicConnector {
 public:
  QuicConnector(NetAddr server, DialerPtr dialer, resolver::ResolverPtr bootstrap,
                tls::ClientConfig tls)
      : server_(std::move(server)),
        dialer_(std::move(dialer)),
        bootstrap_(std::move(bootstrap)),
        tls_(std::move(tls)) {}

  // The live connection, or a new one; `made` runs once on a new one, under the lock.
  template <typename Made>
  Result<quic::ConnectionPtr> Get(const Context& ctx, Made&& made) {
    TRY(mutex_.Lock(ctx));
    const std::lock_guard lock(mutex_, std::adopt_lock);
    if (connection_ && !connection_->Reason()) return connection_;
    connection_.reset();
    quic::ConnectionPtr connection = TRY(Dial(ctx));
    TRY(made(connection));
    connection_ = connection;
    return connection;
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    if (connection_) connection_->CloseWithError(0, "");
    connection_.reset();
  }

 private:
  Result<quic::ConnectionPtr> Dial(const Context& ctx) {
    AddrPort remote;
    if (server_.IsEndpoint()) {
      remote = server_.endpoint();
    } else {
      const resolver::ResolverPtr asked = bootstrap_ ? bootstrap_ : resolver::DefaultResolver();
      const auto found = TRY(resolver::LookupIPWithResolver(ctx, server_.Host(), asked));
      if (found.empty()) return Fail("dns resolve failed: no address for {}", server_.Host());
      remote = {found.front(), server_.port()};
    }
    PacketStreamPtr packets = TRY(dialer_->ListenPacket(ctx, "udp", "", remote));
    quic::Config config;
    auto connection = quic::Dial(ctx, packets, remote, tls_, config);
    if (!connection) packets->Close();
    return connection;
  }

  const NetAddr server_;
  const DialerPtr dialer_;
  const resolver::ResolverPtr bootstrap_;
  const tls::ClientConfig tls_;
  Mutex mutex_;  // held through a dial, so that a burst of queries shares it
  quic::ConnectionPtr connection_;
};

class QuicClient final : public Client {
 public:
  QuicClient(NetAddr server, DialerPtr dialer, resolver::ResolverPtr bootstrap,
             tls::ClientConfig tls)
      : address_("quic://" + server.ToString()),
        connector_(std::move(server), std::move(dialer), std::move(bootstrap), std::move(tls)) {}

  std::string Address() const override { return address_; }
  void ResetConnection() override { connector_.Reset(); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    quic::ConnectionPtr used;
    Result<Message> reply = Exchange(ctx, query, used);
    if (!reply && used && !GivenUp(ctx)) Drop(*used);
    return reply;
  }

 private:
  Result<Message> Exchange(const Context& ctx, const Message& query, quic::ConnectionPtr& used) {
    used = TRY(connector_.Get(ctx, [](const quic::ConnectionPtr&) -> Status { return {}; }));
    const quic::ConnectionPtr& connection = used;
    // One query per stream, with the id 0, its length before it and the stream's end after it.
    Message sent = query;
    sent.set_id(0);
    const Bytes wire = TRY(sent.Pack());
    if (wire.size() > 0xffff) return Fail("dns: query too long");
    quic::StreamPtr stream = TRY(connection->OpenStreamSync(ctx));
    const Bytes body = TRY(SetupContextForConn(ctx, *stream, [&]() -> Result<Bytes> {
      ByteWriter framed;
      framed.U16(static_cast<uint16_t>(wire.size())).Put(wire);
      TRY(stream->Write(framed.view()));
      TRY(stream->CloseWrite());
      uint8_t length[2];
      TRY(ReadFull(*stream, length));
      Bytes body(LoadBigEndian<uint16_t>(length));
      TRY(ReadFull(*stream, body));
      return body;
    }));
    stream->Close();
    Message reply = TRY(ParseReply(body, sent));
    reply.set_id(query.id());
    return reply;
  }

  static Status ReadFull(Stream& stream, MutableBytes into) {
    size_t done = 0;
    while (done < into.size()) done += TRY(stream.Read(into.subspan(done)));
    return {};
  }

  const std::string address_;
  QuicConnector connector_;
};

class Http3Client final : public Client {
 public:
  Http3Client(const Url& url, NetAddr server, DialerPtr dialer, resolver::ResolverPtr bootstrap,
              tls::ClientConfig tls)
      : connector_(std::move(server), std::move(dialer), std::move(bootstrap), std::move(tls)) {
    request_.head = {.method = "POST",
                     .target = url.RequestUri(),
                     .host = url.host,
                     .scheme = "https",
                     .headers = {{"accept", kMediaType}, {"content-type", kMediaType}}};
    address_ = "https://" + url.host;
    if (!url.user) return;
    request_.head.headers.Set("authorization",
                              http::BasicAuth(url.user->name, url.user->password.value_or("")));
  }

  std::string Address() const override { return address_; }
  void ResetConnection() override { connector_.Reset(); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    quic::ConnectionPtr used;
    Result<Message> reply = Exchange(ctx, query, used);
    if (!reply && used && !GivenUp(ctx)) Drop(*used);
    return reply;
  }

 private:
  Result<Message> Exchange(const Context& ctx, const Message& query, quic::ConnectionPtr& used) {
    std::shared_ptr<http3::Client> client;
    used = TRY(connector_.Get(ctx, [&](const quic::ConnectionPtr& connection) -> Status {
      std::shared_ptr<http3::Client> made = TRY(http3::Client::New(connection));
      std::lock_guard lock(mutex_);
      client_ = std::move(made);
      return {};
    }));
    {
      std::lock_guard lock(mutex_);
      client = client_;
    }
    Message sent = query;
    sent.set_id(0);
    const Bytes wire = TRY(sent.Pack());
    const http3::Client::Response response = TRY(client->Fetch(ctx, request_, wire, 0xffff));
    // A whole answer came on the query's own stream, so the connection works: an answer that is a
    // refusal or doesn't match fails this query alone, not the others under way on it.
    used.reset();
    if (response.head.status != 200) {
      return Fail("{} answered {}", Address(), response.head.StatusLine());
    }
    Message reply = TRY(ParseReply(response.body, sent));
    reply.set_id(query.id());
    return reply;
  }

  http3::Request request_;
  std::string address_;
  QuicConnector connector_;
  std::mutex mutex_;
  std::shared_ptr<http3::Client> client_;
};

class FallbackClient final : public Client {
 public:
  FallbackClient(ClientPtr first, ClientPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string Address() const override { return first_->Address(); }
  void ResetConnection() override {
    first_->ResetConnection();
    second_->ResetConnection();
  }
  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    // A network that drops the first way's packets says nothing, so that way has half of the time
    // left and the other can still answer.
    const Context first_ctx = ctx.WithTimeout((ctx.deadline() - Now()) / 2);
    Result<Message> reply = first_->ExchangeContext(first_ctx, query);
    if (reply || ctx.IsDone()) return reply;
    return second_->ExchangeContext(ctx, query);
  }

 private:
  const ClientPtr first_;
  const ClientPtr second_;
};

}  // namespace

ClientPtr NewFallbackClient(ClientPtr first, ClientPtr second) {
  return std::make_shared<FallbackClient>(std::move(first), std::move(second));
}

Result<ClientPtr> NewQuicClient(const NetAddr& server, DialerPtr dialer,
                                resolver::ResolverPtr bootstrap, tls::ClientConfig tls) {
  tls.alpn = {"doq"};
  if (tls.server_name.empty()) tls.server_name = server.Host();
  return std::make_shared<QuicClient>(server, std::move(dialer), std::move(bootstrap),
                                      std::move(tls));
}

Result<ClientPtr> NewHttp3Client(std::string_view url_text, DialerPtr dialer,
                                 resolver::ResolverPtr bootstrap, tls::ClientConfig tls) {
  const Url url = TRY(Url::Parse(url_text));
  const NetAddr server = TRY(NetAddr::Parse(url.host));
  tls.alpn = {"h3"};
  if (tls.server_name.empty()) tls.server_name = server.Host();
  return std::make_shared<Http3Client>(url, server, std::move(dialer), std::move(bootstrap),
                                       std::move(tls));
}

}  // namespace kestrune::dns
