#include "core/Corvane/transport/tlsmirror/traffic.h"

#include "base/text.h"
#include "core/runtime/task.h"
#include "core/wire/http/client.h"
#include "platform/random.h"

namespace kestrune::tlsmirror {
namespace {

// An answer's body goes no further than this, however long it is.
constexpr size_t kSinkSize = 16384;

std::string CanonicalName(std::string_view name) {
  std::string canonical(name);
  bool start = true;
  for (char& c : canonical) {
    c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = c == '-';
  }
  return canonical;
}

// Reads the body to its end and keeps none of it.
Status Discard(Stream& body) {
  Bytes sink(kSinkSize);
  while (true) {
    const Result<size_t> read = body.Read(sink);
    if (!read) return read.error().Is(kErrEof) ? Status() : Fail(read.error());
  }
}

Status RunStep(const Context& ctx, http::Client& client, bool h2, const TrafficStep& step) {
  http::RequestHead request{.method = step.method.empty() ? "GET" : step.method,
                            .target = step.path.empty() ? "/" : step.path,
                            .host = step.host,
                            .version = h2 ? http::Version::kHttp2 : http::Version::kHttp11};
  for (const TrafficHeader& header : step.headers) {
    if (header.name.empty()) continue;
    if (!header.value.empty()) request.headers.Add(CanonicalName(header.name), header.value);
    for (const std::string& value : header.values)
      request.headers.Add(CanonicalName(header.name), value);
  }
  const TimePoint start = Now();
  const http::Response response = TRY(client.Do(ctx, std::move(request)));
  if (step.h2_do_not_wait_for_download_finish && h2) {
    Spawn([body = response.body] { (void)Discard(*body); });
  } else {
    TRY(Discard(*response.body));
  }
  const Duration wait = step.wait_time.Draw();
  const Duration elapsed = Now() - start;
  if (elapsed < wait) TRY(Sleep(ctx, wait - elapsed));
  return {};
}

}  // namespace

void TrafficHeader::Describe(FieldTable<TrafficHeader>& field) {
  field("name", &TrafficHeader::name);
  field("value", &TrafficHeader::value);
  field("values", &TrafficHeader::values);
}

void TrafficTransferCandidate::Describe(FieldTable<TrafficTransferCandidate>& field) {
  field("weight", &TrafficTransferCandidate::weight);
  field("goto-location", &TrafficTransferCandidate::goto_location);
}

void TrafficStep::Describe(FieldTable<TrafficStep>& field) {
  field("name", &TrafficStep::name);
  field("host", &TrafficStep::host);
  field("path", &TrafficStep::path);
  field("method", &TrafficStep::method);
  field("headers", &TrafficStep::headers);
  field("next-step", &TrafficStep::next_step);
  field("connection-ready", &TrafficStep::connection_ready);
  field("connection-recall-exit", &TrafficStep::connection_recall_exit);
  field("wait-time", &TrafficStep::wait_time);
  field("h2-do-not-wait-for-download-finish", &TrafficStep::h2_do_not_wait_for_download_finish);
}

void TrafficGenerator::Describe(FieldTable<TrafficGenerator>& field) {
  field("steps", &TrafficGenerator::steps);
}

Result<std::optional<int64_t>> ChooseNextTrafficStep(const TrafficStep& step) {
  if (step.next_step.empty()) return std::optional<int64_t>();
  // The total is a 32-bit number that wraps round when the weights run past it.
  uint32_t sum_of_weights = 0;
  for (const TrafficTransferCandidate& candidate : step.next_step) {
    sum_of_weights += static_cast<uint32_t>(candidate.weight);
  }
  const auto total = static_cast<int32_t>(sum_of_weights);
  if (total <= 0) return Fail("tlsmirror: invalid next-step weight total {}", total);
  const int64_t draw = static_cast<int64_t>(platform::RandomBelow(total));
  int64_t sum = 0;
  for (const TrafficTransferCandidate& candidate : step.next_step) {
    sum += candidate.weight;
    if (sum > draw) return std::optional(candidate.goto_location);
  }
  return std::optional(step.next_step.back().goto_location);
}

void RunTrafficGenerator(const Context& ctx, const tls::ConnPtr& carrier,
                         const std::optional<TrafficGenerator>& script,
                         const std::function<void()>& ready, const Event& recall) {
  if (!script || script->steps.empty()) {
    Bytes sink(kSinkSize);
    while (carrier->Read(sink)) {
    }
    return;
  }
  const std::string protocol = carrier->state().alpn;
  if (!protocol.empty() && protocol != "h2" && protocol != "http/1.1") {
    carrier->Close();
    return;
  }
  http::Client client({.dial_tls = [carrier](const Context&, const NetAddr&) -> Result<StreamPtr> {
                         return carrier;
                       },
                       .http2 = protocol == "h2",
                       .max_idle_connections = 1,
                       .idle_timeout = std::chrono::hours(24)});
  bool reported = false;
  const std::vector<TrafficStep>& steps = script->steps;
  for (int64_t index = 0; ctx.Check().has_value();) {
    if (index < 0 || index >= static_cast<int64_t>(steps.size())) {
      carrier->Close();
      return;
    }
    const TrafficStep& step = steps[index];
    if (!RunStep(ctx, client, protocol == "h2", step)) return;
    if (step.connection_ready && !std::exchange(reported, true)) ready();
    if (step.connection_recall_exit &&
        (!ctx.Check().has_value() || const_cast<Event&>(recall).Wait(Context().WithTimeout({})))) {
      carrier->Close();
      return;
    }
    const Result<std::optional<int64_t>> next = ChooseNextTrafficStep(step);
    if (!next) return;
    index = next->value_or(index + 1);
  }
}

}  // namespace kestrune::tlsmirror
