#include "tests/support/core/core_process.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/link/frame.h"
#include "core/runtime/socket.h"
#include "core/runtime/timer.h"
#include "platform/child_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

Context Patiently() { return Context().WithTimeout(kPatience); }

}  // namespace

CoreProcess::CoreProcess(const ProcessOptions& options)
    : listener_(Must(ListenLocal((home_ / "pipe").string()))) {
  process_.emplace(std::vector{ProgramPath("KestruneCore").string(), (home_ / "pipe").string()},
                   options);
  pid_ = process_->pid();
  Reconnect();
}

CoreProcess::CoreProcess(const CoreLauncher& launch)
    : listener_(Must(ListenLocal((home_ / "pipe").string()))) {
  pid_ = launch((home_ / "pipe").string());
  Reconnect();
}

CoreProcess::~CoreProcess() {
  pipe_->Close();
  reader_.Close();
  listener_->Close();
  if (process_ && !exit_seen_) {
    EXPECT_EQ(process_->Wait().value_or(-1), 0) << "the core's exit status";
  }
  if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    constexpr size_t kShown = 6000;
    const std::string log = Log();
    fmt::print("The end of the core's log:\n{}\n",
               log.substr(log.size() - std::min(log.size(), kShown)));
  }
}

void CoreProcess::Reconnect() {
  Timer give_up([listener = listener_] { listener->Close(); });
  give_up.Reset(kPatience);
  Result<StreamPtr> pipe = listener_->Accept();
  if (!pipe) throw std::runtime_error("the core did not connect: " + Log());
  reader_.Wait();
  pipe_ = *pipe;
  ended_ = false;
  reader_.Spawn([this, pipe = pipe_] { ReadFrames(pipe); });
}

void CoreProcess::ReadFrames(const StreamPtr& pipe) {
  while (const auto frame = link::ReadFrame(*pipe)) {
    Value message = ParseJson(*frame).value_or(Value());
    EXPECT_TRUE(message.IsMap()) << *frame;
    const std::lock_guard lock(mutex_);
    if (message["method"] == "message") {
      for (const Value& event : message["arguments"].AsList()) events_.push_back(event);
    } else {
      const std::string id = message["id"].AsString();
      responses_[id] = std::move(message);
    }
    arrived_.NotifyAll();
  }
  const std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.NotifyAll();
}

bool CoreProcess::WaitForLog(std::string_view text) const {
  return WaitFor([&] { return Contains(Log(), text); });
}

Result<Value> CoreProcess::TryCall(std::string_view method, Value arguments) {
  std::string id;
  {
    const std::lock_guard lock(write_lock_);
    id = std::to_string(++last_id_);
    TRY(link::WriteFrame(
        *pipe_, ToJson(ValueMap{{"id", id}, {"method", method}, {"arguments", arguments}})));
  }
  std::unique_lock lock(mutex_);
  TRY(arrived_.Wait(lock, Patiently(), [&] { return ended_ || responses_.contains(id); }), method);
  const auto node = responses_.extract(id);
  if (!node) return Fail("{}: the link ended", method);
  const Value& error = node.mapped()["error"];
  if (!error.IsNull()) return Fail("{}: {}", error["code"], error["message"]);
  return node.mapped()["result"];
}

Value CoreProcess::Call(std::string_view method, Value arguments) {
  return Must(TryCall(method, std::move(arguments)));
}

std::vector<Value> CoreProcess::Events(std::string_view type) const {
  const std::lock_guard lock(mutex_);
  std::vector<Value> found;
  for (const Value& event : events_) {
    if (event["type"] == type) found.push_back(event["data"]);
  }
  return found;
}

Result<Value> CoreProcess::WaitForEvent(std::string_view type,
                                        const std::function<bool(const Value&)>& wanted) const {
  std::unique_lock lock(mutex_);
  const Context ctx = Patiently();
  for (size_t next = 0;; ++next) {
    TRY(arrived_.Wait(lock, ctx, [&] { return next < events_.size(); }), type);
    const Value& event = events_[next];
    if (event["type"] == type && (!wanted || wanted(event["data"]))) return event["data"];
  }
}

Result<int> CoreProcess::WaitForExit() {
  exit_seen_ = true;
  if (process_) return process_->Wait();
  if (!WaitFor([&] { return !platform::ProcessExists(pid_); })) return Fail(kErrTimeout);
  return 0;
}

RunningCore::RunningCore(std::string_view yaml, const Files& files, const ProcessOptions& options)
    : CoreProcess(options), port_(FreePort()) {
  Start(yaml, files);
}

RunningCore::RunningCore(std::string_view yaml, const CoreLauncher& launch)
    : CoreProcess(launch), port_(FreePort()) {
  Start(yaml, {});
}

void RunningCore::Start(std::string_view yaml, const Files& files) {
  for (const auto& [name, content] : files) home().Write(name, content);
  Call("initDrovak", ValueMap{{"home-dir", home().path().string()}, {"version", 1}});
  if (const std::string refusal = Reload(yaml); !refusal.empty()) throw std::runtime_error(refusal);
  Call("startListener");
}

std::string RunningCore::Reload(std::string_view yaml, ValueMap selected) {
  Result<Value> config = ParseYaml(yaml);
  if (config && (config->IsMap() || config->IsNull())) {
    // Other tasks may be connecting, so the port is written only when it changes.
    const auto port = static_cast<uint16_t>((*config)["mixed-port"].AsInt(port_));
    if (port != port_) port_ = port;
    config->Set("mixed-port", port_);
    if (!config->Contains("log-level")) config->Set("log-level", "debug");
  }
  home().Write("config.yaml", config ? ToYaml(*config) : std::string(yaml));
  // Nothing listens at this test URL: no health check may leave the machine.
  const ValueMap setup{{"selected-map", std::move(selected)}, {"test-url", "http://127.0.0.1:1/"}};
  return Call("setupConfig", setup).AsString();
}

bool RunningCore::WaitForProvider(std::string_view name) const {
  return WaitForEvent("loaded", [&](const Value& data) { return data == name; }).has_value();
}

std::string RunningCore::ProxyUrl(std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

Result<StreamPtr> RunningCore::Connect(const NetAddr& target) const {
  StreamPtr stream = TRY(ConnectTcp(Patiently(), Loopback(port_)), "connect to the core");
  stream->SetDeadline(After(kPatience));
  TRY(stream->Write(AsBytes(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target))),
      "ask the core for a tunnel");
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    head += static_cast<char>(TRY(ReadU8(*stream), "read the core's answer"));
  }
  if (!head.starts_with("HTTP/1.1 200")) return Fail("{}", Cut(head, "\r\n").before);
  stream->SetDeadline(kNoDeadline);
  return stream;
}

}  // namespace kestrune::test
