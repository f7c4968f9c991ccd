#include "core/Corvane/transport/ssr/http_obfs.h"

#include "base/text.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/framing/preamble.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

using platform::RandomBelow;

// The response head must end within this many bytes.
constexpr size_t kMaxResponseHead = 32768;

constexpr std::string_view kAccept =
    "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
constexpr std::string_view kBoundaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct HostsAndHead {
  std::vector<std::string> hosts;
  std::string head;  // with CR LF line ends; empty for the usual fields
};

HostsAndHead SplitParam(const ObfsBase& base) {
  if (base.param.empty()) return {{base.host}, ""};
  std::string_view hosts = base.param;
  std::string head;
  if (const size_t hash = hosts.find('#'); hash != std::string_view::npos) {
    head = ReplaceAll(ReplaceAll(hosts.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
    hosts = hosts.substr(0, hash);
  }
  std::vector<std::string> list;
  for (const std::string_view host : Split(hosts, ",")) list.emplace_back(host);
  return {std::move(list), std::move(head)};
}

class HttpObfs final : public Obfs, public std::enable_shared_from_this<HttpObfs> {
 public:
  HttpObfs(const ObfsBase& base, bool post) : base_(base), post_(post), param_(SplitParam(base)) {}

  StreamPtr StreamConn(StreamPtr conn) const override;
  int Overhead() const override { return 0; }

  // The request that carries the first write.
  std::string Request(ByteView data) const {
    const size_t prefix = base_.iv_size + 30;
    const size_t in_path = data.size() > prefix + 64 ? prefix + RandomBelow(65) : data.size();
    std::string request = post_ ? "POST /" : "GET /";
    for (const uint8_t byte : data.first(in_path))
      fmt::format_to(std::back_inserter(request), "%{:02x}", byte);
    request += " HTTP/1.1\r\nHost: ";
    request += param_.hosts[RandomBelow(param_.hosts.size())];
    if (base_.port != 80) request += fmt::format(":{}", base_.port);
    request += "\r\n";
    if (!param_.head.empty()) {
      request += param_.head;
      request += "\r\n\r\n";
    } else {
      request += "User-Agent: ";
      request += RandomUserAgent();
      request += kAccept;
      if (post_) {
        request += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i)
          request += kBoundaryLetters[RandomBelow(kBoundaryLetters.size())];
        request += "\r\n";
      }
      request += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    request += AsText(data.subspan(in_path));
    return request;
  }

 private:
  const ObfsBase base_;
  const bool post_;
  const HostsAndHead param_;
};

class HttpConn final : public StreamWrapper {
 public:
  HttpConn(StreamPtr conn, std::shared_ptr<const HttpObfs> obfs)
      : StreamWrapper(std::move(conn)), obfs_(std::move(obfs)) {}

  Status Write(ByteView bytes) override {
    if (sent_header_) return inner_->Write(bytes);
    TRY(inner_->Write(AsBytes(obfs_->Request(bytes))));
    sent_header_ = true;
    return {};
  }

  Status WriteParts(std::span<const ByteView> parts) override {
    if (sent_header_) return inner_->WriteParts(parts);
    return Stream::WriteParts(parts);
  }
  void Abort() override { inner_->Abort(); }

 private:
  const std::shared_ptr<const HttpObfs> obfs_;
  bool sent_header_ = false;
};

// Skips the response head, whatever it says.
Result<size_t> PeekResponseHead(BufferedConn& in) {
  const std::string_view head = TRY(in.PeekUntil("\r\n\r\n", kMaxResponseHead));
  return head.size();
}

StreamPtr HttpObfs::StreamConn(StreamPtr conn) const {
  return std::make_shared<HttpConn>(WithPreamble(std::move(conn), {nullptr, PeekResponseHead}),
                                    shared_from_this());
}

// Chrome's versions with their build numbers, from 5 to 70.
struct ChromeBuild {
  int major;
  int build;
};
constexpr ChromeBuild kChromeBuilds[] = {
    {5, 375},   {6, 472},   {7, 517},   {8, 552},   {9, 597},   {10, 648},  {11, 696},  {12, 742},
    {13, 782},  {14, 835},  {15, 874},  {16, 912},  {17, 963},  {18, 1025}, {19, 1084}, {20, 1132},
    {21, 1180}, {22, 1229}, {23, 1271}, {24, 1312}, {25, 1364}, {26, 1410}, {27, 1453}, {28, 1500},
    {29, 1547}, {30, 1599}, {31, 1650}, {32, 1700}, {33, 1750}, {34, 1847}, {35, 1916}, {36, 1985},
    {37, 2062}, {38, 2125}, {39, 2171}, {40, 2214}, {41, 2272}, {42, 2311}, {43, 2357}, {44, 2403},
    {45, 2454}, {46, 2490}, {47, 2526}, {48, 2564}, {49, 2623}, {50, 2661}, {51, 2704}, {52, 2743},
    {53, 2785}, {54, 2840}, {55, 2883}, {56, 2924}, {57, 2987}, {58, 3029}, {59, 3071}, {60, 3112},
    {61, 3163}, {62, 3202}, {63, 3239}, {64, 3282}, {65, 3325}, {66, 3359}, {67, 3396}, {68, 3440},
    {69, 3497}, {70, 3538},
};
constexpr std::string_view kDesktops[] = {
    "Windows NT 10.0; Win64; x64",
    "Windows NT 6.1; WOW64",
    "Windows NT 6.1; Win64; x64",
};
constexpr std::string_view kOthers[] = {"X11; Linux x86_64", "Macintosh; Intel Mac OS X 10_12_6"};
constexpr std::string_view kPhones[] = {"Linux; Android 6.0.1; Nexus 5X Build/MMB29P",
                                        "Linux; Android 7.0; SM-G930V Build/NRD90M",
                                        "Linux; Android 8.0.0; Pixel 2 Build/OPD1.170816.004"};

// 250 of them: 45 phones, 10 Linux and macOS, the rest Windows.
std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> agents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.162 Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/45.0.2454.85 Safari/537.36"};
  const auto add = [&](std::string_view system, const ChromeBuild& chrome, int patch,
                       std::string_view mobile) {
    agents.push_back(fmt::format(
        "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.{}.{} {}Safari/537.36",
        system, chrome.major, chrome.build, patch, mobile));
  };
  const size_t builds = std::size(kChromeBuilds);
  for (size_t i = 0; i < 45; ++i) {
    add(kPhones[i % std::size(kPhones)], kChromeBuilds[builds - 1 - i % 30], 90 + i, "Mobile ");
  }
  for (size_t i = 0; i < 10; ++i) add(kOthers[i % 2], kChromeBuilds[builds - 1 - i * 3], 99, "");
  for (size_t i = 0; agents.size() < 250; ++i) {
    add(kDesktops[i % std::size(kDesktops)], kChromeBuilds[i % builds], 40 + i / builds, "");
  }
  return agents;
}

}  // namespace

ObfsPtr NewHttpObfs(const ObfsBase& base, bool post) {
  return std::make_shared<HttpObfs>(base, post);
}

std::string_view RandomUserAgent() {
  static const std::vector<std::string> kAgents = MakeUserAgents();
  return kAgents[RandomBelow(kAgents.size())];
}

}  // namespace kestrune::ssr
