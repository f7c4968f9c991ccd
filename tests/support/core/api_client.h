// A core's HTTP control interface, as curl sees it.
#pragma once

#include "base/json.h"
#include "base/text.h"
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {

class ApiClient {
 public:
  using Words = std::vector<std::string>;

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // The lines of a configuration that open the interface to this client.
  std::string Settings() const {
    return fmt::format("external-controller: 127.0.0.1:{}\nsecret: s3cret\n", port_);
  }

  // The status, a blank and the trimmed body, or "<no answer>".
  static std::string Curl(const Words& words) {
    Words command = {"curl", "-sS", "--path-as-is", "-m", "30", "-w", "\n%{http_code}"};
    command.insert(command.end(), words.begin(), words.end());
    const Result<std::string> output = RunProgram(command);
    if (!output) return "<no answer>";
    const CutText parts = CutLast(*output, "\n");
    return std::string(Trim(fmt::format("{} {}", parts.after, parts.before)));
  }

  // With the secret. `request` is such as "PUT /configs".
  std::string Ask(std::string_view request, std::string_view body = {}) const {
    const CutText parts = Cut(request, " ");
    Words words = {"-H", "Authorization: Bearer s3cret", "-X", std::string(parts.before),
                   Url(parts.after)};
    if (!body.empty()) words.insert(words.end(), {"--data-binary", std::string(body)});
    return Curl(words);
  }

  Value Json(std::string_view path) const {
    const std::string answer = Ask("GET " + std::string(path));
    if (!answer.starts_with("200 ")) throw std::runtime_error(fmt::format("{}: {}", path, answer));
    return Must(ParseJson(answer.substr(4)));
  }

 private:
  const uint16_t port_ = FreePort();
};

}  // namespace kestrune::test
