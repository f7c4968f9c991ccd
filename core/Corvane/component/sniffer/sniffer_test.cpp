/*
 * Checks the sniffers on recorded and handmade bytes, first alone and then through a Dispatcher.
 * The fixture's After returns the sniffed name and the destination as one string, so a leading
 * space means that no name was accepted. Changes to config_ add up within a test, and each
 * dispatcher keeps a copy of the settings as they stood when it was built.
 */
#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/component/sniffer/http_sniffer.h"
#include "core/Corvane/component/sniffer/quic_initial.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::sniffer {
namespace {

using test::Must;

// First flights as real clients sent them. The halves are the QUIC hello cut in two and resealed.
Bytes Sample(const char* name) {
  return ToBytes(Must(platform::ReadFile(test::SourcePath("tests/fuzz/corpus/sniffers") / name)));
}

// Compares for equality alone, so "a.example." would slip past a list with "a.example". The test
// of the final dot depends on this.
class OneName final : public DomainMatcher {
 public:
  explicit OneName(std::string name) : name_(std::move(name)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == name_; }

 private:
  const std::string name_;
};

TEST(HttpSniffer, BelievesOnlyAWholeHostLineOfTheHead) {
  EXPECT_EQ(Must(SniffHTTP("post /a HTTP/1.1\r\nA: b\r\nHOST: A.Example:8080\r\n")), "a.example");
  // These lack, in turn, the end of the Host line, a Host before the blank line, a name instead of
  // an address, and an HTTP method.
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: a.exam", "POST / HTTP/1.1\r\n\r\nHost: a.example\r\n",
        "GET / HTTP/1.1\r\nHost: [::1]\r\n", "SSH-2.0-x\r\nHost: a.example\r\n"}) {
    EXPECT_FALSE(SniffHTTP(request)) << request;
  }
}

TEST(QuicSniffer, WaitsForTheWholeHelloAndRefusesDamage) {
  EXPECT_EQ(Must(QuicHelloReader().Read(Sample("quic_initial"))), "localhost");
  QuicHelloReader reader;
  // Frame type 6 with offset 0 and length 0.
  EXPECT_EQ(Must(reader.ReadFrames(Bytes{6, 0, 0})), std::nullopt) << "an empty CRYPTO frame";
  EXPECT_EQ(Must(reader.Read(Sample("quic_half_1"))), std::nullopt);
  // The repeated half merges into the range already held, so it neither completes nor spoils the
  // hello.
  EXPECT_EQ(Must(reader.Read(Sample("quic_half_1"))), std::nullopt);
  EXPECT_EQ(Must(reader.Read(Sample("quic_half_2"))), "localhost");

  Bytes damaged = Sample("quic_half_1");
  // One flipped bit must be enough to have the packet refused.
  damaged[100] ^= 1;
  EXPECT_FALSE(QuicHelloReader().Read(damaged));
  // The four offset bytes decode to 0x3fffffff, far beyond the limit of 16384, so the frame fails
  // before the stream grows.
  EXPECT_FALSE(QuicHelloReader().ReadFrames(Bytes{6, 0xbf, 0xff, 0xff, 0xff, 1, 0}));
}

class Sniffing : public testing::Test {
 protected:
  // The name for rules and the destination, after sniffing bytes that arrive one at a time.
  std::string After(Dispatcher& dispatcher, Metadata metadata, const Bytes& sent) {
    // Reads give at most one byte, so the name has to be put together from many short reads.
    BufferedConn conn(
        test::WithFaults(std::make_shared<test::ScriptedStream>(sent), {.max_read = 1}));
    dispatcher.TCPSniff(conn, metadata);
    // Sniffing must leave all the bytes for the next reader, in order.
    EXPECT_EQ(Must(ReadAll(conn, sent.size())), sent);
    return metadata.sniff_host + " " + metadata.ToString();
  }

  const Bytes hello_ = Sample("tls_hello");
  const Metadata bare_{.dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = 443};
  const Metadata named_{.dst_port = 443, .host = "a.example"};
  Config config_{.enable = true, .sniffers = {{SnifferType::kTls, {}}}, .parse_pure_ip = true};
};

TEST_F(Sniffing, ChangesOnlyWhatTheSettingsAllow) {
  EXPECT_EQ(After(*NewDispatcher(config_), bare_, hello_), "tls.example 192.0.2.1");
  config_.sniffers[SnifferType::kTls].override_dest = true;
  EXPECT_EQ(After(*NewDispatcher(config_), bare_, hello_), "tls.example tls.example");
  // This destination already has a name, so it is left alone until force_domain lists it.
  EXPECT_EQ(After(*NewDispatcher(config_), named_, hello_), " a.example");
  config_.force_domain = {std::make_shared<OneName>("a.example")};
  EXPECT_EQ(After(*NewDispatcher(config_), named_, hello_), "tls.example tls.example");
  config_.skip_domain = {std::make_shared<OneName>("tls.example")};
  // A skipped name is dropped altogether: it reaches neither the rules nor the destination, even
  // with override_dest on.
  EXPECT_EQ(After(*NewDispatcher(config_), bare_, hello_), " 192.0.2.1");
}

// A name's final dot names the same host, which rules and skip lists know without it.
TEST_F(Sniffing, TakesANameWithItsFinalDotAsTheNameWithout) {
  const auto sniffed = [&](Metadata metadata) {
    const Bytes request = ToBytes("GET / HTTP/1.1\r\nHost: a.example.\r\n\r\n");
    BufferedConn conn(std::make_shared<test::ScriptedStream>(request));
    NewDispatcher(config_)->TCPSniff(conn, metadata);
    return metadata.sniff_host + " " + metadata.ToString();
  };
  // No ports are given, so the sniffer serves its usual port 80, which the destination below has
  // to use.
  config_.sniffers = {{SnifferType::kHttp, {.override_dest = true}}};
  const Metadata plain{.dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = 80};
  EXPECT_EQ(sniffed(plain), "a.example a.example");
  config_.skip_domain = {std::make_shared<OneName>("a.example")};
  EXPECT_EQ(sniffed(plain), " 192.0.2.1");
}

TEST_F(Sniffing, GivesUpOnADestinationThatKeepsFailing) {
  Dispatcher dispatcher(config_);
  // One byte short, the record never completes, so each of the runs below fails.
  const Bytes cut_short(hello_.begin(), hello_.end() - 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(After(dispatcher, bare_, cut_short), " 192.0.2.1");
  // Even the whole hello now yields no name, because the failures before it count against this
  // destination.
  EXPECT_EQ(After(dispatcher, bare_, hello_), " 192.0.2.1");
  Metadata other = bare_;
  // Failures are kept by address and port, so the next address starts with none.
  other.dst_ip = other.dst_ip.Next();
  EXPECT_EQ(After(dispatcher, other, hello_), "tls.example 192.0.2.2");
}

}  // namespace
}  // namespace kestrune::sniffer
