#include "core/Corvane/transport/shadowquic/jls.h"

#include "core/wire/tls/hello.h"
#include "core/wire/tls/jls_proof.h"

namespace kestrune::shadowquic {

tls::ClientConfig WithClientJls(tls::ClientConfig config, const JlsUser& user,
                                std::shared_ptr<JlsVerdict> verdict) {
  const auto credentials = std::make_shared<const JlsUser>(user);
  config.seal_hello = [credentials](tls::ClientHello& hello, const auto&) -> Status {
    const Bytes auth_data =
        TRY(tls::jls::AuthData(hello.Marshal(), tls::MessageType::kClientHello));
    hello.random =
        TRY(tls::jls::SealRandom({credentials->username, credentials->password}, auth_data,
                                 ByteView(hello.random).first(tls::jls::kSeedSize)));
    return {};
  };
  config.observe_server_hello = [credentials, verdict](ByteView message) {
    if (message.size() >= 38 &&
        std::equal(tls::ServerHello::kRetryRandom.begin(), tls::ServerHello::kRetryRandom.end(),
                   message.begin() + 6)) {
      verdict->retried_ = true;
      return;
    }
    verdict->authenticated_ =
        !verdict->retried_ &&
        tls::jls::ProvesMessage({credentials->username, credentials->password}, message,
                                tls::MessageType::kServerHello);
  };
  tls::ChainCheck usual = config.verify;
  if (!usual) {
    usual = [roots = config.roots, now = config.now](const tls::Chain& chain,
                                                     std::string_view name) -> Status {
      return roots.Verify(chain, name, now());
    };
  }
  config.verify = [verdict, usual](const tls::Chain& chain, std::string_view name) -> Status {
    if (verdict->authenticated()) return {};
    return usual(chain, name);
  };
  return config;
}

tls::ServerConfig WithServerJls(tls::ServerConfig config, std::vector<JlsUser> users) {
  config.inspect_hello =
      [users = std::move(users)](ByteView hello) -> Result<tls::ServerConfig::HelloVerdict> {
    for (const JlsUser& user : users) {
      const tls::jls::Credentials credentials{user.username, user.password};
      if (!tls::jls::ProvesMessage(credentials, hello, tls::MessageType::kClientHello)) continue;
      return tls::ServerConfig::HelloVerdict{
          .edit_hello =
              [user](tls::ServerHello& answer) {
                answer.random = {};
                Bytes message = answer.Marshal();
                if (!tls::jls::SealMessage({user.username, user.password}, message,
                                           tls::MessageType::kServerHello)) {
                  return;
                }
                std::copy_n(message.begin() + 6, answer.random.size(), answer.random.begin());
              },
          .user = user.username};
    }
    return Fail(kErrJlsAuthenticationFailed);
  };
  return config;
}

}  // namespace kestrune::shadowquic
