// A core that finds a server's ECH configuration in an HTTPS record, and a core that serves it.
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

// Answers whatever was asked with an HTTPS record that has only the "ech" parameter.
Bytes HttpsAnswer(ByteView query, ByteView config_list) {
  constexpr size_t kHeaderSize = 12;
  // The search stops at the zero byte that ends the name, and the 5 adds that byte, the type and
  // the class. For hidden.example.com the zero is at 19, so 24 bytes are copied.
  const size_t question_size = AsText(query).substr(kHeaderSize).find('\0') + 5;
  ByteWriter answer;
  // The query's own ID comes back, or the resolver would not match the answer to it. The counts
  // say one question and one answer; the 32-bit zero fills the two remaining counts.
  answer.Put(query.first(2)).U16(0x8180).U16(1).U16(1).U32(0);
  answer.Put(query.subspan(kHeaderSize, question_size));
  // 0xc00c points back to offset 12, the question's name, so this works only while the question
  // directly follows the header.
  answer.U16(0xc00c).U16(65).U16(1).U32(60);
  return answer.Prefixed(2, [&] { answer.U16(1).U8(0).U16(5).Prefixed(2, config_list); }).Take();
}

TEST(EchBetweenCores, UsesTheKeyOfTheHttpsRecordAndNoOther) {
  const EchoServer target;
  const TestCertificate leaf = TestAuthority().Issue({"hidden.example.com"});
  const TestEchKey ech;
  const uint16_t port = FreePort();
  const RunningCore server(
      fmt::format(R"(
      listeners:
        - {{name: in, type: trojan, listen: 127.0.0.1, port: {}, users: [{{password: p}}],
           certificate: cert.pem, private-key: key.pem, ech-key: ech.pem}}
      rules: ['MATCH,DIRECT'])",
                  port),
      {{"cert.pem", leaf.certificate}, {"key.pem", leaf.private_key}, {"ech.pem", ech.pem}});

  for (const bool current : {true, false}) {
    // The server holds only the key in ech.pem, so the second round publishes a configuration that
    // it cannot decrypt for.
    const Bytes published = current ? ech.config_list : TestEchKey().config_list;
    const UdpServer dns([&](PacketStream& socket, const Packet& query) {
      (void)socket.WriteTo(HttpsAnswer(query.data, published), query.addr);
    });
    const RunningCore client(fmt::format(R"(
        dns: {{enable: true, nameserver: ['{}']}}
        proxies:
          - {{name: exit, type: trojan, server: 127.0.0.1, port: {}, password: p, sni: hidden.example.com,
             fingerprint: '{}', ech-opts: {{enable: true}}}}
        rules: ['MATCH,exit'])",
                                         dns.addr(), port, leaf.pin));
    // Connect must succeed in both rounds; a rejected key shows only in the echo, which must fail
    // rather than go on without ECH.
    EXPECT_EQ(CheckEcho(*Must(client.Connect(target.addr())), 100'000).has_value(), current);
    if (!current) {
      EXPECT_TRUE(client.WaitForLog("server rejected ECH"));
    }
  }
}

}  // namespace
}  // namespace kestrune::test
