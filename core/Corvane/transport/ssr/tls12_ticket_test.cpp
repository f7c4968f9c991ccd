#include "core/Corvane/transport/ssr/tls12_ticket.h"

#include "core/runtime/pipe.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssr/server_side.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using namespace test;

const crypto::Secret kKey = crypto::ToSecret(Bytes(16, 0x11));

ObfsPtr Ticket(std::string host = "192.0.2.1", std::string param = "") {
  return Must(PickObfs("tls1.2_ticket_fastauth", {host, 443, kKey, 16, param}));
}

struct Hello {
  Bytes session_id;
  std::string server_name;
  size_t ticket_size = 0;
};

// The fields that differ between hellos, found by walking the layout.
Hello ParseHello(ByteView hello) {
  ByteReader reader(hello);
  EXPECT_EQ(ToBytes(Must(reader.Take(3))), Hex("160301"));
  EXPECT_EQ(Must(reader.U16()), hello.size() - 5);
  EXPECT_EQ(Must(reader.U8()), 1);
  EXPECT_EQ(Must(reader.U24()), hello.size() - 9);
  EXPECT_EQ(Must(reader.U16()), 0x0303);
  Must(reader.Take(32));
  Hello parsed{ToBytes(Must(reader.Prefixed(1)))};
  EXPECT_EQ(ToBytes(Must(reader.Prefixed(2))),
            Hex("c02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a"));
  EXPECT_EQ(ToBytes(Must(reader.Prefixed(1))), Hex("00"));
  ByteReader extensions(Must(reader.Prefixed(2)));
  EXPECT_TRUE(reader.empty());
  std::vector<uint16_t> types;
  while (!extensions.empty()) {
    types.push_back(Must(extensions.U16()));
    const ByteView body = Must(extensions.Prefixed(2));
    if (types.back() == 0x0000) {
      ByteReader name(body);
      ByteReader list(Must(name.Prefixed(2)));
      EXPECT_EQ(Must(list.U8()), 0);
      parsed.server_name = AsText(Must(list.Prefixed(2)));
    }
    if (types.back() == 0x0023) parsed.ticket_size = body.size();
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{0xff01, 0x0000, 0x0017, 0x0023, 0x000d, 0x0005, 0x0012,
                                          0x7550, 0x000b, 0x000a}));
  return parsed;
}

TEST(Tls12Ticket, SendsAHelloThatResumesWithATicket) {
  const ObfsPtr obfs = Ticket();
  std::set<size_t> tickets;
  Bytes session_id;
  for (int i = 0; i < 40; ++i) {
    const auto wire = std::make_shared<ScriptedStream>();
    ASSERT_OK(obfs->StreamConn(wire)->Write(AsBytes("held")));
    const Hello hello = ParseHello(wire->written());
    EXPECT_EQ(hello.server_name, "");  // an address is not named
    EXPECT_EQ(hello.session_id.size(), 32);
    if (i > 0) {
      EXPECT_EQ(hello.session_id, session_id);  // one client id per proxy
    }
    session_id = hello.session_id;
    EXPECT_EQ(hello.ticket_size % 16, 0);
    EXPECT_GE(hello.ticket_size, 128);
    EXPECT_LE(hello.ticket_size, 384);
    tickets.insert(hello.ticket_size);
  }
  EXPECT_GT(tickets.size(), 3);
  const auto wire = std::make_shared<ScriptedStream>();
  ASSERT_OK(Ticket("s", "a.test,b.test")->StreamConn(wire)->Write({}));
  EXPECT_THAT(ParseHello(wire->written()).server_name, testing::AnyOf("a.test", "b.test"));
  EXPECT_FALSE(PickObfs("tls1.2_ticket_auth", {.param = std::string(256, 'a')}));
}

// A connection whose hello has gone out, and the flight that answers it.
struct Answered {
  ObfsPtr obfs = Ticket();
  Bytes flight;
  Answered() {
    const auto wire = std::make_shared<ScriptedStream>();
    EXPECT_OK(obfs->StreamConn(wire)->Write({}));
    flight = SsrTlsServerFlight(kKey, ParseHello(wire->written()).session_id);
  }
};

TEST(Tls12Ticket, ChecksTheFlightAndThenSendsWhatItHeldBack) {
  const Answered answered;
  Bytes input = answered.flight;
  Append(input, Hex("170303 0002 6869"));
  const auto wire = std::make_shared<ScriptedStream>(input);
  const StreamPtr conn = answered.obfs->StreamConn(wire);
  ASSERT_OK(conn->Write(AsBytes("one")));
  ASSERT_OK(conn->Write(AsBytes("two")));
  const size_t hello = wire->written().size();
  EXPECT_EQ(Must(ReadText(*conn, 2)), "hi");
  // ChangeCipherSpec, Finished, then a record for each earlier write.
  const ByteView sent = ByteView(wire->written()).subspan(hello);
  ASSERT_EQ(sent.size(), 43 + 8 + 8);
  EXPECT_EQ(ToBytes(sent.first(11)), Hex("140303000101 1603030020"));
  EXPECT_EQ(ToBytes(sent.subspan(43)), Hex("1703030003 6f6e65 1703030003 74776f"));
  ASSERT_OK(conn->Write(Bytes(5000, 1)));
  ByteView records = ByteView(wire->written()).subspan(hello + sent.size());
  size_t total = 0;
  while (!records.empty()) {
    const size_t size = LoadBigEndian<uint16_t>(records.subspan(3));
    if (records.size() > size + 5) {
      EXPECT_GE(size, 100);
      EXPECT_LE(size, 4195);
    }
    total += size;
    records = records.subspan(5 + size);
  }
  EXPECT_EQ(total, 5000);
}

// A client that sends its request and ends its side at once, before the server has answered: the
// end follows what was held back, rather than going ahead of it.
TEST(Tls12Ticket, EndsTheWritingSideOnlyAfterWhatItHeldBack) {
  const Answered answered;
  const auto [near, far] = Pipe(1 << 16);
  const StreamPtr conn = answered.obfs->StreamConn(near);
  ASSERT_OK(conn->Write(AsBytes("one")));
  ASSERT_OK(conn->CloseWrite());
  ASSERT_OK(far->Write(answered.flight));
  Bytes buffer(16);
  EXPECT_EQ(Must(conn->Read(buffer)), 0);
  const Bytes sent = Must(ReadAll(*far, 1 << 16));
  EXPECT_TRUE(AsText(sent).ends_with(AsText(Hex("1703030003 6f6e65"))));
}

TEST(Tls12Ticket, DecodesTheFlightAndRecordsHoweverTheyArrive) {
  const Answered answered;
  Bytes wire = answered.flight;
  const Bytes payload = PatternBytes(3000);
  for (size_t at = 0; at < payload.size(); at += 700) {
    ByteWriter record;
    record.U8(0x17).U16(0x0303).Prefixed(
        2, ByteView(payload).subspan(at, std::min<size_t>(700, payload.size() - at)));
    Append(wire, record.view());
  }
  const Decoder decoder = [&](StreamPtr in) -> Result<StreamPtr> {
    return answered.obfs->StreamConn(in);
  };
  EXPECT_OK(CheckDecoder(decoder, wire, payload));
}

TEST(Tls12Ticket, RefusesAFlightWithoutTheMacs) {
  const Answered answered;
  Bytes forged = answered.flight;
  forged[20] ^= 1;
  Bytes bad_record = answered.flight;
  Append(bad_record, Hex("160303 0001 00"));
  const std::pair<Bytes, std::string_view> cases[] = {
      {Bytes(answered.flight.begin(), answered.flight.begin() + 75),
       "tls1.2_ticket_auth too short data"},
      {forged, "tls1.2_ticket_auth hmac verifying failed"},
      {bad_record, "tls1.2_ticket_auth incorrect magic number"},
  };
  for (const auto& [input, error] : cases) {
    const StreamPtr conn = answered.obfs->StreamConn(std::make_shared<ScriptedStream>(input));
    EXPECT_EQ(ErrorText(ReadText(*conn, 1)), error);
  }
}

}  // namespace
}  // namespace kestrune::ssr
