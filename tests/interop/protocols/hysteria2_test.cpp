// What a stranger sees of our Hysteria 2 server: to headless Chromium, with QUIC forced, it is an
// ordinary HTTP/3 site, the folder it masquerades as or a plain 404, whose connections end without
// a complaint from the browser.
#include <filesystem>

#include "base/json.h"
#include "platform/files.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

// How Chromium's QUIC connections ended, as its net log tells it.
struct QuicCloses {
  std::vector<std::string> all;  // each close frame, who sent it, and its error and reason
  // Closes that Chromium sent with an error: it found a fault in what we sent.
  std::vector<std::string> objections;
};

// The net log holds one event to a line, so a log that a killed browser left unfinished still
// reads up to its last line.
QuicCloses ReadQuicCloses(const std::filesystem::path& log) {
  QuicCloses closes;
  const Result<std::string> text = platform::ReadFile(log, 512 << 20);
  if (!text) return closes;
  constexpr std::string_view kSent = "QUIC_SESSION_CONNECTION_CLOSE_FRAME_SENT";
  constexpr std::string_view kReceived = "QUIC_SESSION_CONNECTION_CLOSE_FRAME_RECEIVED";
  std::optional<int64_t> sent, received;
  for (std::string_view line : Split(*text, "\n")) {
    if (line.starts_with(R"({"constants":)") && line.ends_with(",")) {
      // The table of event types opens the log, and the list of events follows it.
      const Result<Value> constants = ParseJson(std::string(line.substr(0, line.size() - 1)) + "}");
      if (!constants) continue;
      const Value& types = (*constants)["constants"]["logEventTypes"];
      if (types.Contains(kSent)) sent = types[kSent].AsInt();
      if (types.Contains(kReceived)) received = types[kReceived].AsInt();
      continue;
    }
    if (!line.starts_with("{")) continue;
    while (line.ends_with(",") || line.ends_with("]")) line.remove_suffix(1);
    const Result<Value> event = ParseJson(line);
    if (!event || !event->IsMap()) continue;
    const int64_t type = (*event)["type"].AsInt(-1);
    if (type != sent && type != received) continue;
    const Value& params = (*event)["params"];
    closes.all.push_back(
        fmt::format("{} {}", type == sent ? "Chromium closed:" : "we closed:", ToJson(params)));
    const uint64_t code = params["quic_wire_error"].AsUint();
    // NO_ERROR, or HTTP/3's H3_NO_ERROR in an application's close.
    if (type == sent && code != 0 && code != 0x100) closes.objections.push_back(closes.all.back());
  }
  return closes;
}

class Hysteria2Prober : public testing::Test {
 protected:
  // What Chromium's page holds after it loaded https://localhost:<port>/. Chromium must have closed
  // none of its connections for a fault of ours.
  std::string Load(uint16_t port) {
    // Chromium trusts the leaf by the hash of its public key.
    Process hash({"sh", "-c",
                  "openssl x509 -in " + tls_.certificate_file +
                      " -pubkey -noout | openssl pkey -pubin -outform der | "
                      "openssl dgst -sha256 -binary | base64"});
    EXPECT_EQ(Must(hash.Wait()), 0) << hash.Errors();
    const std::string origin = fmt::format("localhost:{}", port);
    // A browser that many others crowd out now and then never finishes; a second one does.
    for (int attempt = 0;; ++attempt) {
      net_logs_.push_back(files_.path() / fmt::format("net-log{}.json", attempt));
      Process chromium(
          {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
           "--user-data-dir=" + (files_.path() / fmt::format("profile{}", attempt)).string(),
           "--enable-quic", "--origin-to-force-quic-on=" + origin,
           "--host-resolver-rules=MAP localhost 127.0.0.1",
           "--ignore-certificate-errors-spki-list=" + std::string(Trim(hash.Output())),
           "--log-net-log=" + net_logs_.back().string(), "--net-log-capture-mode=Everything",
           "--dump-dom", "https://" + origin + "/"},
          {.environment = {"HOME=" + files_.path().string()}});
      const Result<int> status = chromium.Wait(std::chrono::seconds(90));
      if (!status && attempt == 0) continue;
      EXPECT_EQ(Must(status), 0) << chromium.Errors();
      if (chromium.Output().empty()) ADD_FAILURE() << chromium.Errors();
      EXPECT_THAT(ReadQuicCloses(net_logs_.back()).objections, testing::IsEmpty());
      return chromium.Output();
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::filesystem::path& log : net_logs_) {
      std::cerr << "Chromium's QUIC closes in " << log.filename().string() << ":\n"
                << Join(ReadQuicCloses(log).all, "\n") << "\n";
    }
  }

  const LocalCertificate tls_;
  const TempDir files_;
  const std::string server_ = "type: hysteria2, users: {alice: secret}, " + tls_.server_keys;
  std::vector<std::filesystem::path> net_logs_;
};

TEST_F(Hysteria2Prober, ChromiumSeesTheMasqueradeFolder) {
  const TempDir site;
  site.Write("index.html", "<html><body><p>an ordinary page</p></body></html>");
  const EchoInbound inbound(server_ + ", masquerade: 'file://" + site.path().string() + "'");
  const std::string page = Load(inbound.port());
  EXPECT_NE(page.find("an ordinary page"), std::string::npos) << page;
  EXPECT_TRUE(inbound.Seen().empty());
}

TEST_F(Hysteria2Prober, ChromiumSeesNotFoundWithoutAMasquerade) {
  const EchoInbound inbound(server_);
  const std::string page = Load(inbound.port());
  EXPECT_NE(page.find("404 page not found"), std::string::npos) << page;
  EXPECT_TRUE(inbound.Seen().empty());
}

}  // namespace
}  // namespace kestrune::test
