#include "core/Corvane/listener/anytls/server.h"

#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/transport/anytls/session.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::listener {
namespace {

using Digest = std::array<uint8_t, 32>;

void ServeStream(const bridge::ListenerHandler& handler, const anytls::AnyStreamPtr& stream) {
  const Result<NetAddr> destination = socks5::ReadAddr(*stream);
  if (!destination || !stream->HandshakeSuccess()) {
    (void)stream->CloseWithError(Error(kErrClosedPipe));
    return;
  }
  handler.NewConnection(stream, *destination);
  (void)stream->CloseWithError(Error(kErrClosedPipe));
}

Result<MultiAddrListenerPtr> Open(const AnyTLSOption& option, const Site& site) {
  if (!option.ws_path.empty() || !option.grpc_service_name.empty() ||
      option.reality_config.IsEnabled()) {
    return Fail("AnyTLS has no ws-path, grpc-service-name or reality-config");
  }
  auto padding = std::make_shared<anytls::PaddingHolder>();
  if (!option.padding_scheme.empty() && !padding->Update(option.padding_scheme)) {
    return Fail("incorrect padding scheme format");
  }
  std::map<Digest, std::string> names;
  for (const auto& [name, password] : option.users) {
    TRY(CheckUserSecret(name, names.size(), password));
    names[crypto::Sha256(AsBytes(password))] = name;
  }
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kAnyTLS, site.additions, {});

  // The digest and all its padding are read under the frame's deadline, however they are cut.
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    Digest digest;
    TRY(ReadFull(*conn, digest));
    // The digest is the credential itself, so every one is compared, each in constant time, where
    // a map's lookup would tell a stranger timing his guesses how much of one he has right.
    const std::string* user = nullptr;
    for (const auto& [known, name] : names) {
      if (crypto::ConstantTimeEqual(known, digest)) user = &name;
    }
    if (!user) return Fail("unknown user");
    TRY(SkipBytes(*conn, TRY(ReadU16(*conn))));
    return [handler = handler.WithUser(*user), conn, padding] {
      anytls::Session::Serve(
          conn, padding, [handler](anytls::AnyStreamPtr stream) { ServeStream(handler, stream); },
          handler.accepting());
    };
  };
  Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  frame.OnClose([handler] { handler.Close(); });
  if (!frame.IsEncrypted() && !option.allow_insecure) {
    return Fail(
        "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config");
  }
  return frame.Open(site);
}

}  // namespace

void AnyTLSOption::Describe(FieldTable<AnyTLSOption>& field) {
  field.Base<TransportOption>();
  field("users", &AnyTLSOption::users);
  field("allow-insecure", &AnyTLSOption::allow_insecure);
  field("padding-scheme", &AnyTLSOption::padding_scheme);
}

Result<InboundListenerPtr> NewAnyTLS(const AnyTLSOption& option) {
  return NewInbound("AnyTLS", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
