// What anybody who reaches a rendezvous service can send it: requests for its routes, with or
// without the realm's token or a session's, and bodies of any shape. The realm "home" is
// registered before the input comes, and each "$session" in the input stands for its session's
// token; its owner answers each punch at once, as a live owner would, so a connect attempt is not
// left waiting. The first byte says whether the service trusts a proxy's header for the client's
// address.
#include "base/text.h"
#include "core/Corvane/listener/hysteria2_realm/routes.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task_group.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  const TasksSettle settle;
  const uint8_t choice = size > 0 ? data[0] : 0;
  const auto store = std::make_shared<realm::Store>(realm::StoreOptions{
      .token = "realm-token",
      .max_realms_per_ip = 2,
      .proxy_header = choice % 2 ? "X-Forwarded-For" : "",
  });
  const std::string token = store->Register("home", {"192.0.2.1:443"}, "127.0.0.1").token;
  const realm::SessionPtr owner = store->GetSessionByToken(token, "home");
  TaskGroup answering;
  answering.Spawn([&] {
    while (Result<realm::SessionEvent> event = owner->events.Receive(answering.context())) {
      if (event->kind != "punch") continue;
      (void)store->DeliverPending(owner, event->data["nonce"].AsString(), {"192.0.2.2:443"});
    }
  });
  const std::string input =
      ReplaceAll(AsText(ByteView(data, size).subspan(size > 0)), "$session", token);
  // A stream of events that the owner reads on is held until its session lapses, which a bounded
  // connection cuts short.
  http::ServeConn(Context().WithTimeout(std::chrono::milliseconds(100)),
                  std::make_shared<ScriptedStream>(AsBytes(input)), realm::NewHandler(store));
  answering.Close();
  store->RemoveSession(owner);
  return 0;
}

}  // namespace kestrune::test
