#include "core/Corvane/adapter/outbound/http.h"

#include "core/wire/http/head_text.h"

namespace kestrune::outbound {
namespace {

Status CheckGranted(const http::ResponseHead& response) {
  if (response.status == 200) return {};
  if (response.status == 407) return Fail("HTTP need auth");
  if (response.status == 405) return Fail("CONNECT method not allowed by proxy");
  if (response.status >= 500) return Fail("{}", response.StatusLine());
  return Fail("can not connect remote err code: {}", response.status);
}

class Http final : public ClassicProxy {
 public:
  Http(const HttpOption& option, std::optional<tls::ClientConfig> tls)
      : ClassicProxy(AdapterType::kHttp, option, std::move(tls)) {
    for (const auto& [name, value] : option.headers) headers_.Set(name, value);
    if (!option.username.empty() && !option.password.empty()) {
      headers_.Set("Proxy-Authorization", http::BasicAuth(option.username, option.password));
    }
    host_ = headers_.Get("Host");
    headers_.Remove("Host");
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const std::string target = metadata.RemoteAddress();
    const Bytes request =
        TRY(http::Serialize(http::RequestHead{.method = "CONNECT",
                                              .target = target,
                                              .host = host_.empty() ? target : host_,
                                              .headers = headers_}));
    const BufferedConnPtr conn = NewBufferedConn(TRY(ConnectToServer(ctx)));
    TRY(SetupContextForConn(ctx, *conn, [&]() -> Status {
      TRY(conn->Write(request));
      return CheckGranted(TRY(http::ReadResponseHead(*conn)));
    }));
    return NewConn(conn);
  }

 private:
  http::Headers headers_ = {{"User-Agent", "http-client/1.1"}, {"Proxy-Connection", "Keep-Alive"}};
  std::string host_;
};

}  // namespace

void HttpOption::Describe(FieldTable<HttpOption>& field) {
  field.Base<ClassicProxyOption>();
  field("headers", &HttpOption::headers);
}

Result<BasePtr> NewHttp(HttpOption option) {
  option.udp = false;
  auto tls = TRY(TLSConfigOf(option, option.sni.empty() ? option.server : option.sni));
  return std::make_shared<Http>(option, std::move(tls));
}

}  // namespace kestrune::outbound
