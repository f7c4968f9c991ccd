#include "core/Corvane/component/tls/fingerprints.h"

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/wire/tls/fingerprint.h"
#include "platform/random.h"

namespace kestrune::tls {
namespace {

// These three work with every REALITY server.
const Fingerprint& DrawnBrowser() {
  constexpr std::string_view kBrowsers[] = {"chrome", "firefox", "safari"};
  static const Fingerprint& drawn =
      *FindFingerprint(kBrowsers[platform::RandomBelow(std::size(kBrowsers))]);
  return drawn;
}

const Fingerprint& MadeUpShape() {
  static const Fingerprint& shape = *new Fingerprint(RandomizedFingerprint(platform::FastRandom()));
  return shape;
}

}  // namespace

const Fingerprint* GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return nullptr;
  if (EqualsIgnoreCase(name, "random")) {
    log::Debugln("use initial random HelloID:{}", DrawnBrowser().name);
    return &DrawnBrowser();
  }
  const Fingerprint* found = name == "randomized" ? &MadeUpShape() : FindFingerprint(name);
  if (found != nullptr) {
    log::Debugln("use specified fingerprint:{}", found->name);
  } else {
    log::Warnln("wrong clientFingerprint:{}", name);
  }
  return found;
}

Result<ConnPtr> UClient(const Context& ctx, StreamPtr stream, ClientConfig config,
                        const Fingerprint& fingerprint) {
  config.fingerprint = &fingerprint;
  return Client(ctx, std::move(stream), config);
}

void BuildWebsocketHandshakeState(ClientConfig& config) {
  config.hello_edits.push_back(
      [](ClientHello& hello) { hello.extensions.Set(extension::kAlpn, EncodeAlpn({"http/1.1"})); });
}

void BuildRemovedX25519MLKEM768HandshakeState(ClientConfig& config) {
  config.hello_edits.push_back(
      [](ClientHello& hello) { hello.RemoveGroup(group::kX25519MlKem768); });
}

}  // namespace kestrune::tls
