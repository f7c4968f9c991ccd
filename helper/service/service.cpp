#include "helper/service/service.h"

#include "base/json.h"
#include "base/text.h"
#include "core/wire/crypto/secret.h"
#include "platform/named_pipe.h"
#include "platform/windows_text/pipe_names.h"

namespace kestrune::helper {
namespace {

bool IsHex(std::string_view text, size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

HttpResponse Json(int status, const Value& body) {
  return {status, "application/json", ToJson(body)};
}

HttpResponse Refusal(int status, std::string_view code, std::string_view message,
                     Value details = {}) {
  return Json(status,
              ValueMap{{"code", code}, {"message", message}, {"details", std::move(details)}});
}

// Paths compare as the system compares them: whichever separator they use, and on Windows, whose
// programs have a suffix, without regard to case.
std::string Comparable(const std::string& path, const std::string& suffix) {
  const std::string normal = std::filesystem::path(path).lexically_normal().generic_string();
  return suffix.empty() ? normal : ToLower(normal);
}

// Whether the system may be asked who serves the pipe at `address`. Windows, whose programs have a
// suffix, asks by opening the pipe with this service's rights: a path that names a file, a device
// or another machine's pipe would have the service open that, and the other machine learn this
// one's credentials. So there only a local pipe's own name is asked about, with no separator that
// the system would read as a way up or out of the pipes.
bool MayAskAbout(const std::string& address, const std::string& suffix) {
  if (address.empty() || Contains(address, '\0')) return false;
  if (suffix.empty()) return true;
  return address.starts_with(platform::kPipePrefix) && platform::FullPipeName(address) &&
         !Contains(address.substr(platform::kPipePrefix.size()), '/');
}

}  // namespace

std::string Installation::Helper() const {
  return (folder / ("KestruneHelperService" + suffix)).string();
}
std::string Installation::App() const { return (folder / ("Kestrune" + suffix)).string(); }
std::string Installation::Core() const { return (folder / ("KestruneCore" + suffix)).string(); }
std::string Installation::Manifest() const { return (folder / "manifest.json").string(); }

HttpResponse Service::Handle(const HttpRequest& request, const AddrPort& peer) {
  if (!peer.addr.Unmap().IsLoopback()) {
    return Refusal(403, "forbidden", "Helper accepts requests from this machine only");
  }
  if (request.path == "/ping" && request.method == "GET") return Ping(request);
  if (request.path == "/start" && request.method == "POST") return StartCore(request, peer);
  if (request.path == "/stop" && request.method == "POST") return StopCore(request);
  return Refusal(404, "notFound", "No such helper operation");
}

std::string Service::ManifestDigest() {
  const Result<std::string> text = system_.ReadText(installation_.Manifest());
  if (!text) return {};
  const Result<Value> manifest = ParseJson(*text);
  if (!manifest || !manifest->IsMap()) return {};
  const Value* digest = manifest->Find("coreSha256");
  return digest != nullptr && digest->IsString() && IsHex(digest->AsString(), 64)
             ? digest->AsString()
             : "";
}

HttpResponse Service::Ping(const HttpRequest& request) {
  const std::string installed = ManifestDigest();
  if (installed.empty()) {
    return Refusal(409, "manifestMissing", "The installed core manifest is missing or invalid");
  }
  const auto asked = request.query.find("coreSha256");
  if (asked == request.query.end() || asked->second != installed) {
    return Refusal(409, "coreSha256Mismatch", "The app's core is not the installed one");
  }
  const Result<std::string> actual = system_.Sha256(installation_.Core());
  if (!actual || *actual != installed) {
    return Refusal(409, "coreUnavailable", "The installed core can't be read or was changed");
  }
  return {200, "text/plain; charset=utf-8", installation_.Helper()};
}

HttpResponse Service::StartCore(const HttpRequest& request, const AddrPort& peer) {
  const Result<Value> body = ParseJson(request.body);
  if (!body || !body->IsMap() || !(*body)["address"].IsString() ||
      !(*body)["sessionId"].IsString()) {
    return Refusal(400, "invalidRequest", "Expected an address and a session ID");
  }
  const std::string& address = (*body)["address"].AsString();
  const std::string& id = (*body)["sessionId"].AsString();
  if (!IsHex(id, 32)) {
    return Refusal(400, "invalidSessionId",
                   "Core session ID must be 128-bit lowercase hexadecimal");
  }
  // Only the installed app may have an elevated core connect to it, and only for itself: any
  // user can see another's pipe, and would otherwise have a core started into it, as that user,
  // whose session the asker held.
  const int app = MayAskAbout(address, installation_.suffix) ? system_.PipeServer(address) : 0;
  if (app == 0 || Comparable(system_.Executable(app), installation_.suffix) !=
                      Comparable(installation_.App(), installation_.suffix)) {
    return Refusal(403, "callerNotTrusted", "The pipe is not served by the installed app", address);
  }
  if (system_.Caller(peer) != app) {
    return Refusal(403, "callerNotTrusted", "The request does not come from the pipe's app",
                   address);
  }
  if (session_ && system_.Running(session_->core)) {
    // Without its ID: that is all that stopping the session takes.
    return Refusal(409, "sessionBusy", "Another core session is running");
  }
  if (session_) EndSession();
  const std::string installed = ManifestDigest();
  const Result<std::string> actual = system_.Sha256(installation_.Core());
  if (installed.empty() || !actual || *actual != installed) {
    return Refusal(409, "coreVerificationFailed", "The core does not match the installed manifest");
  }
  // As the app's user: what the core writes in the app's folder stays the app's.
  const Result<int> core = system_.Start(installation_.Core(), {address}, app);
  if (!core)
    return Refusal(500, "processLaunchFailed", "The core could not be started",
                   core.error().text());
  session_ = Session{id, *core, app};
  return Json(200, ValueMap{{"sessionId", id}, {"pid", *core}});
}

HttpResponse Service::StopCore(const HttpRequest& request) {
  const Result<Value> body = ParseJson(request.body);
  if (!body || !body->IsMap() || !(*body)["sessionId"].IsString()) {
    return Refusal(400, "invalidRequest", "Expected a session ID");
  }
  const std::string& id = (*body)["sessionId"].AsString();
  // The ID is all that stopping a session takes, so a guess must learn nothing from how long
  // its answer took.
  if (!session_ || !crypto::ConstantTimeEqual(AsBytes(session_->id), AsBytes(id)) ||
      !system_.Running(session_->core)) {
    return Json(200, ValueMap{{"sessionId", id}, {"stopped", false}, {"reason", "notRunning"}});
  }
  system_.Stop(session_->core);
  EndSession();
  return Json(200, ValueMap{{"sessionId", id}, {"stopped", true}});
}

void Service::Poll() {
  if (!session_) return;
  if (!system_.Running(session_->core)) return EndSession();
  if (!system_.ProcessExists(session_->app)) {
    system_.Stop(session_->core);
    EndSession();
  }
}

void Service::Shutdown() {
  if (!session_) return;
  system_.Stop(session_->core);
  EndSession();
}

void Service::EndSession() {
  session_.reset();
  system_.RemoveLeftovers();
}

}  // namespace kestrune::helper
