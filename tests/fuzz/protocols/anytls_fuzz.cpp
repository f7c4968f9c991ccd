// What an AnyTLS peer can send once its connection is authenticated: the frames of a session to
// either end, and the padding scheme that a server hands its clients.
#include "core/Corvane/transport/anytls/padding.h"
#include "core/Corvane/transport/anytls/session.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void ServerSession(const FuzzInput& in) {
  anytls::Session::Serve(in.wire, std::make_shared<anytls::PaddingHolder>(),
                         [](const anytls::AnyStreamPtr& stream) { Drain(stream); });
}

void ClientSession(const FuzzInput& in) {
  const anytls::SessionPtr session =
      anytls::Session::NewClient(in.wire, std::make_shared<anytls::PaddingHolder>());
  if (const Result<anytls::AnyStreamPtr> stream = session->OpenStream()) Drain(*stream);
  (void)session->Close();
}

void Scheme(const FuzzInput& in) {
  const std::string text(in.bytes.begin(), in.bytes.end());
  (void)anytls::StringMapToBytes(anytls::StringMapFromBytes(text));
  const anytls::PaddingFactoryPtr factory = anytls::PaddingFactory::New(text);
  if (!factory) return;
  for (uint32_t packet = 0; packet <= std::min<uint32_t>(factory->stop(), 16); ++packet) {
    (void)factory->GenerateRecordPayloadSizes(packet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {ServerSession, ClientSession, Scheme});
}

}  // namespace kestrune::test
