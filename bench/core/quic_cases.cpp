// Our QUIC transport, client and server in this process, beside Debian's gtlsclient and
// gtlsserver, which move the same bytes between two processes of their own.
#include <fmt/format.h>

#include <ctime>

#include "bench/core/cases.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::Must;

class TheirServer {
 public:
  explicit TheirServer(size_t bulk_size) {
    const test::TestCertificate issued = authority_.Issue({"localhost"});
    files_.Write("cert.pem", issued.certificate);
    files_.Write("key.pem", issued.private_key);
    files_.Write("htdocs/bulk", std::string(bulk_size, 'q'));
    files_.Write("htdocs/tiny", "q");
    files_.Write("out/.keep", "");
    process_.emplace(std::vector<std::string>{
        "gtlsserver", "-q", "-d", (files_ / "htdocs").string(), "127.0.0.1", std::to_string(port_),
        (files_ / "key.pem").string(), (files_ / "cert.pem").string()});
    // UDP has no connection to wait for: the first fetch that works says it is up.
    const TimePoint give_up = After(10s);
    while (!Fetch("tiny")) {
      if (Now() > give_up) throw std::runtime_error("gtlsserver did not answer");
    }
  }

  bool Fetch(std::string_view path) const {
    test::Process client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                          (files_ / "out").string(), "127.0.0.1", std::to_string(port_),
                          fmt::format("https://localhost:{}/{}", port_, path)});
    const auto status = client.Wait(60s);
    return status && *status == 0;
  }

 private:
  const test::TestAuthority authority_;
  const test::TempDir files_;
  const uint16_t port_ = test::FreePort();
  std::optional<test::Process> process_;
};

// Sends whatever it is asked for: a stream's first byte is 'b' for endless bytes, anything else
// for none.
class OurServer {
 public:
  OurServer() {
    auto packets = Must(ListenUdp(test::Loopback()));
    port_ = packets->LocalAddr().endpoint().port;
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"bench"};
    listener_ = Must(quic::Listen(packets, tls, {}));
    tasks_.Spawn([this] {
      for (;;) {
        auto connection = listener_->Accept(tasks_.context());
        if (!connection) return;
        tasks_.Spawn([this, connection = *connection] { Serve(connection); });
      }
    });
  }
  ~OurServer() {
    listener_->Close();
    tasks_.Close();
  }

  quic::ConnectionPtr Dial() const {
    auto packets = Must(ListenUdp(test::Loopback()));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"bench"};
    return Must(quic::Dial(Context().WithTimeout(10s), packets, test::Loopback(port_), tls, {}));
  }

  quic::Stats stats() const { return served_stats_; }

 private:
  // Each stream in a task of its own on a loop of its own, as the engine's relays are.
  void Serve(const quic::ConnectionPtr& connection) {
    TaskGroup streams;
    for (;;) {
      auto stream = connection->AcceptStream(connection->context());
      if (!stream) break;
      streams.Spawn(
          [stream = *stream] {
            uint8_t first = 0;
            if (!ReadFull(*stream, MutableBytes(&first, 1))) return;
            if (first != 'b') {
              (void)stream->CloseWrite();
              return;
            }
            const Bytes chunk(256 * 1024, 'q');
            while (stream->Write(chunk)) {
            }
          },
          Placement::kNextLoop);
    }
    streams.Close();
    served_stats_ = connection->GetStats();
  }

  const test::TestAuthority authority_;
  uint16_t port_ = 0;
  quic::ListenerPtr listener_;
  quic::Stats served_stats_;
  TaskGroup tasks_;
};

double Seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Megabytes a second that `count` bulk streams of one connection move together, each read by a
// task of its own on a loop of its own, as the engine's relays are.
double DownloadInStreams(const OurServer& server, int count, Duration length) {
  double speed = 0;
  TaskGroup reader;
  reader.Spawn([&] {
    const quic::ConnectionPtr connection = server.Dial();
    std::vector<quic::StreamPtr> streams;
    for (int i = 0; i < count; ++i) {
      streams.push_back(Must(connection->OpenStream()));
      Must(streams.back()->Write(AsBytes("b")));
    }
    std::vector<size_t> received(streams.size());
    const TimePoint begun = Now();
    {
      TaskGroup readers;
      for (size_t i = 0; i < streams.size(); ++i) {
        readers.Spawn(
            [&, i] {
              // All stop at once: a reader that went on alone could wait for ever for bytes that
              // the connection's window, full of what the others left unread, holds back.
              streams[i]->SetReadDeadline(begun + length);
              std::vector<uint8_t> buffer(256 * 1024);
              Result<size_t> read;
              while ((read = streams[i]->Read(buffer))) received[i] += *read;
              if (!read.error().Is(kErrTimeout)) throw std::runtime_error(read.error().text());
            },
            Placement::kNextLoop);
      }
      readers.Wait();
    }
    const double elapsed = Seconds(Now() - begun);
    size_t total = 0;
    for (const size_t bytes : received) total += bytes;
    speed = static_cast<double>(total) / 1e6 / elapsed;
    for (const quic::StreamPtr& stream : streams) stream->CancelRead(0);
    connection->CloseWithError(0, "");
  });
  reader.Wait();
  return speed;
}

}  // namespace

void MeasureQuic(const Effort& effort) {
  const size_t bulk = effort.turns == 1 ? 4 << 20 : 128 << 20;
  const TheirServer theirs(bulk);
  const OurServer ours;

  std::vector<double> their_speed, our_speed, their_rate, our_rate, packet_rate;
  for (int turn = 0; turn < effort.turns; ++turn) {
    TimePoint start = Now();
    if (!theirs.Fetch("bulk")) throw std::runtime_error("gtlsclient failed");
    their_speed.push_back(static_cast<double>(bulk) / 1e6 / Seconds(Now() - start));

    {
      // The reading end runs in a task, as the engine's do.
      TaskGroup reader;
      reader.Spawn([&] {
        const quic::ConnectionPtr connection = ours.Dial();
        const quic::StreamPtr stream = Must(connection->OpenStream());
        Must(stream->Write(AsBytes("b")));
        std::vector<uint8_t> buffer(256 * 1024);
        size_t received = 0;
        const double cpu = CpuSeconds();
        const quic::Stats before = connection->GetStats();
        const TimePoint begun = Now();
        while (Now() - begun < effort.length) received += Must(stream->Read(buffer));
        const double elapsed = Seconds(Now() - begun);
        const quic::Stats after = connection->GetStats();
        const double cpu_used = CpuSeconds() - cpu;
        our_speed.push_back(static_cast<double>(received) / 1e6 / elapsed);
        // Both ends run here, so each packet is counted once as sent and once as received.
        const double packets =
            static_cast<double>(after.packets_received - before.packets_received);
        packet_rate.push_back(2 * packets / std::max(cpu_used, 1e-6));
        stream->CancelRead(0);
        connection->CloseWithError(0, "");
      });
      reader.Wait();
    }

    start = Now();
    int handshakes = 0;
    while (Now() - start < effort.length / 4) {
      if (!theirs.Fetch("tiny")) throw std::runtime_error("gtlsclient failed");
      handshakes++;
    }
    their_rate.push_back(handshakes / Seconds(Now() - start));
    start = Now();
    handshakes = 0;
    while (Now() - start < effort.length / 4) {
      ours.Dial()->CloseWithError(0, "");
      handshakes++;
    }
    our_rate.push_back(handshakes / Seconds(Now() - start));
  }

  PrintHeading("One bulk stream over QUIC on loopback, beside gtlsclient and gtlsserver");
  const double their_median = Median(their_speed), our_median = Median(our_speed);
  PrintFigure("their client and server", their_median, "MB/s");
  PrintFigure("our client and server", our_median, "MB/s");
  PrintBeside({"QUIC", our_median, "gtlsclient and gtlsserver", their_median, 1.5});
  PrintFigure("packets per CPU second, both ends", Median(packet_rate), "pkt/s");
  // Streams of one connection share its windows and its sender; together they should move at
  // least what one moves alone.
  PrintHeading("Bulk streams at once on one QUIC connection, our client and server");
  std::vector<double> by_count;
  for (const int count : {1, 2, 4, 8}) {
    std::vector<double> speeds;
    for (int turn = 0; turn < effort.turns; ++turn) {
      speeds.push_back(DownloadInStreams(ours, count, effort.length));
    }
    by_count.push_back(Median(speeds));
    PrintFigure(fmt::format("{} stream{}", count, count == 1 ? "" : "s"), by_count.back(), "MB/s");
  }
  PrintAtLeast("8 streams against 1", by_count.back() / by_count.front(), "x", 1);
  PrintHeading("QUIC handshakes one after another, beside gtlsclient and gtlsserver");
  const double their_handshakes = Median(their_rate), our_handshakes = Median(our_rate);
  PrintFigure("their client and server", their_handshakes, "/s");
  PrintFigure("our client and server", our_handshakes, "/s");
  PrintAtLeast("against theirs", our_handshakes / their_handshakes, "x", 1);
}

}  // namespace kestrune::bench
