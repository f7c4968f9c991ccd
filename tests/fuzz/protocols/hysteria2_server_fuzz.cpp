// What anybody who reaches a Hysteria 2 server can send on the request streams of a connection:
// HTTP/3 requests, a login among them, for which every other request goes to the file masquerade,
// and after a good login proxy requests. The input is the streams, each after a 16-bit length, as
// the peer opens them. Whatever is asked, nothing from outside the masquerade's folder is served.
#include <thread>

#include "core/Corvane/listener/hysteria2/masquerade.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/fuzz/protocols/served_folder.h"
#include "tests/support/quic/fake_connection.h"

namespace kestrune::test {
namespace {

hysteria2::ServerOptions Options(const ServedFolder& site) {
  return {.authenticate = [](std::string_view credential) -> std::optional<std::string> {
            if (credential == "secret") return "user";
            return std::nullopt;
          },
          .masquerade =
              listener::NewMasquerade("file://" + site.folder().generic_string(), nullptr).value(),
          .on_stream =
              [](const std::string&, StreamPtr stream, const NetAddr&) {
                Drain(stream);
                stream->Close();
              },
          .on_datagram = [](hysteria2::ServerDatagram) {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const ServedFolder site("site", {{"index.html", "<p>site</p>"}, {"a b/100%", "percent"}});
  static const hysteria2::ServerOptions options = Options(site);
  const auto connection = std::make_shared<FakeQuicConnection>();
  std::vector<std::shared_ptr<ScriptedQuicStream>> streams;
  for (ByteReader reader(ByteView(data, size)); !reader.empty() && streams.size() < 64;) {
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
    streams.push_back(std::make_shared<ScriptedQuicStream>(quic::StreamId(4 * streams.size()),
                                                           reader.Take(length).value()));
    connection->Arrive(streams.back());
  }
  if (streams.empty()) return 0;
  {
    const TasksSettle settle;
    if (!Spawn([connection] { hysteria2::ServeConnection(connection, options); })) return 0;
    // A stream that the server neither closes nor resets would be held for good, unless the
    // server closes the connection.
    for (const auto& stream : streams) {
      while (!stream->done() && !connection->Closed()) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    connection->CloseWithError(0, "");
  }
  for (const auto& stream : streams) {
    ServedFolder::CheckServesNothingOutside(AsText(stream->written()));
  }
  return 0;
}

}  // namespace kestrune::test
