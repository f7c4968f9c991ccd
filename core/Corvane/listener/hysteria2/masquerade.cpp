#include "core/Corvane/listener/hysteria2/masquerade.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/runtime/blocking.h"
#include "core/wire/http/client.h"
#include "platform/files.h"

namespace kestrune::listener {
namespace {

constexpr size_t kMaxBody = 16 << 20;
constexpr size_t kPiece = 64 << 10;

// A visitor who stops taking the answer, whom the connection's keep-alive would hold up, gives up
// this task, and for the reverse proxy the site's connection, once a piece has waited `timeout`.
// The stream is then reset, so that what came of the page is not taken for all of it.
Status WriteAnswer(http3::MessageStream& stream, ByteView bytes, Duration timeout) {
  while (!bytes.empty()) {
    const ByteView piece = bytes.first(std::min(bytes.size(), kPiece));
    bytes = bytes.subspan(piece.size());
    stream.SetWriteDeadline(After(timeout));
    if (const Status written = stream.Write(piece); !written) {
      stream.Abort(written.error());
      return written;
    }
  }
  return {};
}

Status RespondWithin(http3::MessageStream& stream, const http::ResponseHead& head,
                     Duration timeout) {
  stream.SetWriteDeadline(After(timeout));
  if (const Status responded = http3::Respond(stream, head); !responded) {
    stream.Abort(responded.error());
    return responded;
  }
  return {};
}

// The answer to a HEAD has the head of the GET's, with the body's length, and no body.
void Answer(http3::ServerRequest& served, int status, std::string_view content_type, ByteView body,
            Duration timeout) {
  http::ResponseHead head;
  head.status = status;
  if (!content_type.empty()) head.headers.Add("Content-Type", std::string(content_type));
  head.headers.Add("Content-Length", std::to_string(body.size()));
  if (!RespondWithin(*served.stream, head, timeout)) return;
  if (served.request.head.method != "HEAD" && !WriteAnswer(*served.stream, body, timeout)) return;
  (void)served.stream->CloseWrite();
}

std::string_view ContentType(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  const std::string extension = ToLower(path.extension().string());
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == extension) return type;
  }
  return "application/octet-stream";
}

// A request's path under the folder, each of its names percent-decoded; none when it would leave
// the folder, or cannot be decoded.
std::optional<std::filesystem::path> Under(const std::filesystem::path& root,
                                           std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::filesystem::path joined = root;
  for (const std::string_view segment : Split(path, "/")) {
    const Result<std::string> name = PercentDecode(segment);
    if (!name) return std::nullopt;
    if (name->empty() || *name == ".") continue;
    if (*name == ".." || name->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
      return std::nullopt;
    }
    joined /= platform::PathOfText(*name);
  }
  return joined;
}

http3::Handler FileServer(std::filesystem::path root, Duration timeout) {
  return [root = std::move(root), timeout](http3::ServerRequest& served) {
    const http::RequestHead& head = served.request.head;
    if (head.method != "GET" && head.method != "HEAD") {
      return Answer(served, 405, "text/plain; charset=utf-8", AsBytes("405 method not allowed\n"),
                    timeout);
    }
    std::optional<std::filesystem::path> path = Under(root, head.target);
    std::optional<Bytes> content;
    if (path) {
      content = RunBlocking([&]() -> std::optional<Bytes> {
        std::error_code error;
        if (std::filesystem::is_directory(*path, error)) *path /= "index.html";
        if (!std::filesystem::is_regular_file(*path, error)) return std::nullopt;
        std::ifstream in(*path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return std::nullopt;
        return bytes;
      });
    }
    if (!content) {
      return Answer(served, 404, "text/plain; charset=utf-8", AsBytes("404 page not found\n"),
                    timeout);
    }
    Answer(served, 200, ContentType(*path), *content, timeout);
  };
}

http3::Handler ReverseProxy(const Url& upstream, Tunnel* tunnel, Duration timeout) {
  http::ClientOptions options;
  const std::string address = upstream.HostPort();
  options.dial = [tunnel, address](const Context&, const NetAddr&) {
    return inner::HandleTcp(tunnel, address, "");
  };
  options.tls.server_name = upstream.Hostname();
  options.max_idle_connections = 100;
  options.idle_timeout = std::chrono::seconds(90);
  const auto client = std::make_shared<http::Client>(std::move(options));
  return [client, upstream, timeout](http3::ServerRequest& served) {
    const http::RequestHead& incoming = served.request.head;
    // The connection's keep-alive would hold a body that stops coming, and this task, for good.
    const Result<Bytes> body =
        SetupContextForConn(Context().WithTimeout(timeout), *served.stream,
                            [&] { return ReadAll(*served.stream, kMaxBody); });
    if (!body) return Answer(served, 502, "", {}, timeout);
    http::RequestHead outgoing = incoming;
    outgoing.scheme = upstream.scheme;
    outgoing.version = http::Version::kHttp11;
    const std::string_view target = incoming.target;
    const size_t query_at = target.find('?');
    std::string path = upstream.raw_path;
    const std::string_view asked = target.substr(0, query_at);
    if (!path.empty() && path.back() == '/' && asked.starts_with('/')) path.pop_back();
    path += asked.empty() ? "/" : std::string(asked);
    std::string query = upstream.raw_query;
    if (query_at != std::string_view::npos) {
      if (!query.empty()) query += '&';
      query += target.substr(query_at + 1);
    }
    outgoing.target = query.empty() ? path : path + "?" + query;
    const auto response =
        client->Do(Context().WithTimeout(std::chrono::seconds(30)), outgoing, *body, true);
    if (!response) return Answer(served, 502, "", {}, timeout);
    http::ResponseHead head;
    head.status = response->status;
    for (const auto& field : response->headers) {
      const std::string name = ToLower(field.name);
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
      head.headers.Add(field.name, field.value);
    }
    if (!RespondWithin(*served.stream, head, timeout)) return;
    uint8_t buffer[16384];
    for (;;) {
      const Result<size_t> read = response->body->Read(buffer);
      if (!read) {
        // A page that the site breaks off must not reach the client as a whole one.
        if (!read.error().Is(kErrEof)) return served.stream->Abort(read.error());
        break;
      }
      if (!WriteAnswer(*served.stream, ByteView(buffer, *read), timeout)) return;
    }
    (void)served.stream->CloseWrite();
  };
}

// The folder of a file URL: its path, or on a system of drives, as for file:///C:/site, the path
// after the slash that stands before the drive.
std::filesystem::path FolderOf(const Url& url) {
  const std::string path = url.Path();
  if (const std::filesystem::path after =
          platform::PathOfText(path.empty() ? path : path.substr(1));
      after.has_root_name()) {
    return after;
  }
  return platform::PathOfText(path);
}

}  // namespace

Result<http3::Handler> NewMasquerade(std::string_view text, Tunnel* tunnel, Duration timeout) {
  const Result<Url> url = Url::Parse(text);
  if (!url) return Fail("parse masquerade URL: {}", url.error());
  if (url->scheme == "file") return FileServer(FolderOf(*url), timeout);
  if (url->scheme == "http" || url->scheme == "https") return ReverseProxy(*url, tunnel, timeout);
  return Fail("unknown masquerade URL scheme: {}", url->scheme);
}

}  // namespace kestrune::listener
