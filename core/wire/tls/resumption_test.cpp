// Resumption and early data between our own client and server, over a channel that carries bare
// messages and remembers the secrets that each end was given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/wire/tls/handshake.h"
#include "core/wire/tls/session_ticket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

using test::Must;
using testing::HasSubstr;

class Wire {
 public:
  class End final : public HandshakeChannel {
   public:
    End(Wire& wire, int side) : wire_(wire), side_(side) {}

    Result<Bytes> ReadMessage() override {
      std::unique_lock lock(wire_.mutex_);
      wire_.signal_.wait(lock, [&] { return wire_.closed_ || !wire_.queues_[side_].empty(); });
      if (wire_.queues_[side_].empty()) return Fail("the other end gave up");
      Bytes message = std::move(wire_.queues_[side_].front());
      wire_.queues_[side_].pop_front();
      return message;
    }
    void WriteMessage(ByteView message) override {
      const std::lock_guard lock(wire_.mutex_);
      wire_.queues_[1 - side_].push_back(ToBytes(message));
      wire_.signal_.notify_all();
    }
    Status SetReadKeys(Epoch epoch, const TrafficSecret& secret) override {
      read.emplace_back(epoch, secret.secret);
      return {};
    }
    void SetWriteKeys(Epoch epoch, const TrafficSecret& secret) override {
      write.emplace_back(epoch, secret.secret);
    }
    void SetEarlyKeys(const TrafficSecret& secret) override { early = secret.secret; }

    std::vector<std::pair<Epoch, crypto::Secret>> read, write;
    std::optional<crypto::Secret> early;

   private:
    Wire& wire_;
    const int side_;
  };

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    signal_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::deque<Bytes> queues_[2];
  bool closed_ = false;
};

struct Outcome {
  Result<Session> client = Fail("not run");
  Result<Session> server = Fail("not run");
  std::optional<crypto::Secret> client_early, server_early;
};

class ResumptionTest : public testing::Test {
 protected:
  void SetUp() override {
    client_.alpn = {"h3"};
    server_.alpn = {"h3"};
    server_.tickets = keys_;
  }

  Outcome Shake(const ClientConfig& client, const ServerConfig& server,
                const ServerOverrides& overrides = {}) {
    Wire wire;
    Wire::End client_end(wire, 0), server_end(wire, 1);
    Outcome outcome;
    std::thread server_thread([&] {
      outcome.server = RunServerHandshake(server_end, server, overrides);
      if (!outcome.server) wire.Close();
    });
    outcome.client = RunClientHandshake(client_end, client);
    if (!outcome.client) wire.Close();
    server_thread.join();
    outcome.client_early = client_end.early;
    outcome.server_early = server_end.early;
    if (outcome.client && outcome.server) {
      // Whatever was resumed, both ends came to the same keys.
      EXPECT_EQ(client_end.write.back().second, server_end.read.back().second);
      EXPECT_EQ(server_end.write.back().second, client_end.read.back().second);
    }
    return outcome;
  }

  // A full handshake, and the ticket that the server then gives.
  ClientTicket Ticket(uint32_t max_early_data = kQuicMaxEarlyData, ByteView data = {}) {
    Outcome first = Shake(client_, server_);
    const Session client = Must(std::move(first.client));
    const Session server = Must(std::move(first.server));
    EXPECT_FALSE(client.state.resumed);
    const Bytes message = IssueTicket(server, *keys_, server_.now(), max_early_data, data);
    return Must(ReceiveTicket(client, message, client_.now()));
  }

  // The same, for QUIC, which alone may send early data.
  void UseQuic() {
    client_.quic_transport_parameters = {1, 2, 3};
    server_.quic_transport_parameters = [](ByteView) -> Result<Bytes> { return Bytes{4, 5}; };
  }

  const test::TestAuthority authority_;
  std::shared_ptr<TicketKeys> keys_ = std::make_shared<TicketKeys>();
  ClientConfig client_ = authority_.ClientConfig();
  ServerConfig server_ = authority_.ServerConfig();
};

TEST_F(ResumptionTest, ResumesWithoutTheCertificate) {
  client_.ticket = Ticket();
  EXPECT_EQ(client_.ticket->alpn, "h3");
  EXPECT_EQ(client_.ticket->server_name, "localhost");
  // A server that resumes has no need of its key pair.
  server_.certificate = []() -> Result<KeyPair> { return Fail("no certificate today"); };
  Outcome second = Shake(client_, server_);
  ASSERT_OK(second.client);
  ASSERT_OK(second.server);
  EXPECT_TRUE(second.client->state.resumed);
  EXPECT_TRUE(second.server->state.resumed);
  EXPECT_FALSE(second.client->state.early_data_accepted);
  // And a resumed connection can give tickets of its own.
  const Bytes again = IssueTicket(*second.server, *keys_, server_.now(), 0, {});
  EXPECT_OK(ReceiveTicket(*second.client, again, client_.now()));
}

TEST_F(ResumptionTest, EarlyDataIsTakenOnceWithMatchingKeys) {
  UseQuic();
  std::string seen;
  server_.accept_early_data = [&](ByteView data) {
    seen = std::string(AsText(data));
    return true;
  };
  client_.early_data = true;
  const ClientTicket ticket = Ticket(kQuicMaxEarlyData, AsBytes("remembered"));
  client_.ticket = ticket;
  Outcome early = Shake(client_, server_);
  ASSERT_OK(early.client);
  ASSERT_OK(early.server);
  EXPECT_TRUE(early.client->state.early_data_accepted);
  EXPECT_TRUE(early.server->state.early_data_accepted);
  EXPECT_EQ(seen, "remembered");
  ASSERT_TRUE(early.client_early && early.server_early);
  EXPECT_EQ(*early.client_early, *early.server_early);

  // The same ticket again: it resumes, but its early data has been had.
  Outcome replay = Shake(client_, server_);
  ASSERT_OK(replay.server);
  EXPECT_TRUE(replay.server->state.resumed);
  EXPECT_FALSE(replay.server->state.early_data_accepted);
  EXPECT_FALSE(replay.client->state.early_data_accepted);
  EXPECT_FALSE(replay.server_early);
}

struct EarlyRow {
  const char* name;
  std::function<void(ClientConfig&, ServerConfig&, ServerOverrides&)> change;
  bool resumed;
};

TEST_F(ResumptionTest, EarlyDataRefusedWhereItMustBe) {
  UseQuic();
  server_.accept_early_data = [](ByteView) { return true; };
  client_.early_data = true;
  const EarlyRow rows[] = {
      {"the server declines",
       [](auto&, ServerConfig& s, auto&) { s.accept_early_data = [](ByteView) { return false; }; },
       true},
      {"a request to retry",
       [](ClientConfig& c, auto&, ServerOverrides& o) {
         c.alpn = {"h3"};
         o.group = group::kP256;
       },
       true},
      {"another protocol",
       [](ClientConfig& c, ServerConfig& s, auto&) {
         c.alpn = {"h3", "other"};
         s.alpn = {"other"};
       },
       true},
      {"another server's key",
       [](auto&, ServerConfig& s, auto&) { s.tickets = std::make_shared<TicketKeys>(); }, false},
      {"a server that resumes nothing", [](auto&, ServerConfig& s, auto&) { s.tickets = nullptr; },
       false},
      {"another server name", [](ClientConfig& c, auto&, auto&) { c.server_name = "127.0.0.1"; },
       false},
  };
  for (const EarlyRow& row : rows) {
    ClientConfig client = client_;
    client.ticket = Ticket();
    ServerConfig server = server_;
    ServerOverrides overrides;
    row.change(client, server, overrides);
    Outcome outcome = Shake(client, server, overrides);
    ASSERT_OK(outcome.client) << row.name;
    ASSERT_OK(outcome.server) << row.name;
    EXPECT_EQ(outcome.client->state.resumed, row.resumed) << row.name;
    EXPECT_EQ(outcome.server->state.resumed, row.resumed) << row.name;
    EXPECT_FALSE(outcome.client->state.early_data_accepted) << row.name;
    EXPECT_FALSE(outcome.server->state.early_data_accepted) << row.name;
    EXPECT_FALSE(outcome.server_early) << row.name;
  }
}

TEST_F(ResumptionTest, AWrongKeyFailsItsBinder) {
  client_.ticket = Ticket();
  client_.ticket->psk[0] ^= 1;
  Outcome outcome = Shake(client_, server_);
  EXPECT_THAT(test::ErrorText(outcome.server), HasSubstr("PSK binder does not verify"));
  EXPECT_FALSE(outcome.client);
}

TEST_F(ResumptionTest, AnExpiredTicketIsNotOffered) {
  client_.ticket = Ticket();
  client_.ticket->received -= std::chrono::hours(25);
  Outcome outcome = Shake(client_, server_);
  ASSERT_OK(outcome.client);
  EXPECT_FALSE(outcome.client->state.resumed);
}

TEST(TicketKeysTest, ClaimsEarlyDataOnceAndOnlyWhenFresh) {
  TicketKeys keys;
  const WallTime now = std::chrono::system_clock::now();
  TicketContents contents;
  contents.id[0] = 1;
  contents.issued = now;
  const uint32_t age = 60 * 1000;
  const WallTime then = now + std::chrono::minutes(1);
  EXPECT_FALSE(keys.ClaimEarlyData(contents, age, then + std::chrono::seconds(11)));
  EXPECT_FALSE(keys.ClaimEarlyData(contents, age + 11000, then));
  EXPECT_TRUE(keys.ClaimEarlyData(contents, age, then));
  EXPECT_FALSE(keys.ClaimEarlyData(contents, age, then + std::chrono::seconds(1)));
  contents.id[0] = 2;
  EXPECT_TRUE(keys.ClaimEarlyData(contents, age + 2000, then));
  // A ticket from before these keys were made: nobody knows whether its early data was had.
  contents.id[0] = 3;
  contents.issued = now - std::chrono::hours(1);
  EXPECT_FALSE(keys.ClaimEarlyData(contents, 3600 * 1000, now));
}

TEST(TicketKeysTest, OpensOnlyItsOwnWholeTickets) {
  TicketKeys keys(AsBytes("a setting of any length"));
  TicketContents contents;
  contents.suite = 0x1301;
  contents.psk = crypto::ToSecret(Bytes(32, 7));
  contents.server_name = "example.com";
  contents.application_data = {1, 2, 3};
  Bytes ticket = keys.Seal(contents);
  const auto opened = keys.Open(ticket);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->psk, contents.psk);
  EXPECT_EQ(opened->server_name, "example.com");
  EXPECT_EQ(opened->application_data, contents.application_data);
  EXPECT_TRUE(TicketKeys(AsBytes("a setting of any length")).Open(ticket));
  EXPECT_FALSE(TicketKeys().Open(ticket));
  for (size_t i = 0; i < ticket.size(); ++i) {
    Bytes changed = ticket;
    changed[i] ^= 0x80;
    EXPECT_FALSE(keys.Open(changed)) << i;
    EXPECT_FALSE(keys.Open(ByteView(ticket).first(i))) << i;
  }
}

TEST(TicketMessagesTest, DecodersRefuseEveryCut) {
  NewSessionTicket message;
  message.lifetime_seconds = 3600;
  message.age_add = 5;
  message.nonce = {1, 2};
  message.ticket = Bytes(20, 9);
  message.extensions.Set(extension::kEarlyData, {0xff, 0xff, 0xff, 0xff});
  const Bytes marshalled = message.Marshal();
  const NewSessionTicket parsed = Must(NewSessionTicket::Parse(marshalled));
  EXPECT_EQ(Must(parsed.MaxEarlyData()), kQuicMaxEarlyData);
  EXPECT_EQ(parsed.ticket, message.ticket);
  for (size_t size = 0; size < marshalled.size(); ++size) {
    EXPECT_FALSE(NewSessionTicket::Parse(ByteView(marshalled).first(size))) << size;
  }
  message.extensions.Set(extension::kEarlyData, {0, 0, 1});
  EXPECT_FALSE(Must(NewSessionTicket::Parse(message.Marshal())).MaxEarlyData());

  ClientTicket ticket;
  ticket.suite = 0x1303;
  ticket.psk = crypto::ToSecret(Bytes(32, 1));
  ticket.ticket = {5, 6, 7};
  ticket.alpn = "h3";
  ticket.application_data = {8};
  ticket.received = WallTime(std::chrono::milliseconds(1234567));
  const Bytes encoded = ticket.Encode();
  const ClientTicket decoded = Must(ClientTicket::Decode(encoded));
  EXPECT_EQ(decoded.Encode(), encoded);
  EXPECT_EQ(decoded.received, ticket.received);
  for (size_t size = 0; size < encoded.size(); ++size) {
    EXPECT_FALSE(ClientTicket::Decode(ByteView(encoded).first(size))) << size;
  }
}

}  // namespace
}  // namespace kestrune::tls
