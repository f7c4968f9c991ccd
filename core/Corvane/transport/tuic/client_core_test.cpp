#include "core/Corvane/transport/tuic/client_core.h"

#include <gtest/gtest.h>

#include "tests/support/quic/fake_connection.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::tuic {
namespace {

using test::FakeQuicConnection;
using test::Must;

class ClientCoreTest : public testing::Test {
 protected:
  ClientCorePtr Core(int64_t max_open_streams) {
    return ClientCore::New({.dial = [this](const Context&) -> Result<quic::ConnectionPtr> {
                              dialled_.push_back(std::make_shared<FakeQuicConnection>());
                              return quic::ConnectionPtr(dialled_.back());
                            },
                            .max_open_streams = max_open_streams,
                            .name = "Test",
                            .start = [](const SessionPtr&) {}});
  }

  std::vector<std::shared_ptr<FakeQuicConnection>> dialled_;
};

TEST_F(ClientCoreTest, CountsBelowTheLimitAndAlwaysAllowsOne) {
  const ClientCorePtr core = Core(3);
  const SessionPtr session = Must(core->Get({}));
  EXPECT_OK(core->Take(*session));
  EXPECT_OK(core->Take(*session));
  EXPECT_TRUE(core->Take(*session).error().Is(kErrTooManyOpenStreams));
  core->GiveBack(session);
  EXPECT_OK(core->Take(*session));
  EXPECT_EQ(core->OpenStreams(), 2);

  const ClientCorePtr one = Core(1);
  const SessionPtr single = Must(one->Get({}));
  EXPECT_OK(one->Take(*single));
  EXPECT_FALSE(one->Take(*single));
}

TEST_F(ClientCoreTest, ClosesOnceTheLastCountIsBack) {
  const ClientCorePtr core = Core(10);
  const SessionPtr session = Must(core->Get({}));
  ASSERT_OK(core->Take(*session));
  core->Close();
  EXPECT_FALSE(dialled_[0]->Closed());
  core->GiveBack(session);
  EXPECT_EQ(dialled_[0]->Closed(), std::pair(kCodeClientClosed, std::string(kReasonClientClosed)));

  // A client that never dialled sends nothing; one without streams closes at once.
  Core(10)->Close();
  const ClientCorePtr idle = Core(10);
  (void)Must(idle->Get({}));
  idle->Close();
  EXPECT_TRUE(dialled_.back()->Closed());
}

TEST_F(ClientCoreTest, KeepsCountsAndAssociationsWithTheirOwnConnection) {
  const ClientCorePtr core = Core(10);
  const SessionPtr old_session = Must(core->Get({}));
  ASSERT_OK(core->Take(*old_session));
  const auto old_inbox = std::make_shared<PacketInbox>(4);
  ASSERT_OK(old_session->AddInbox(old_inbox, 2, [] { return 1u; }));

  dialled_[0]->CloseWithError(0, "gone");  // the server ended it
  const SessionPtr new_session = Must(core->Get({}));
  ASSERT_NE(new_session, old_session);
  const auto new_inbox = std::make_shared<PacketInbox>(4);
  ASSERT_OK(new_session->AddInbox(new_inbox, 2, [] { return 1u; }));
  EXPECT_EQ(core->OpenStreams(), 0);

  // What ends on the old connection leaves the new one alone.
  core->GiveBack(old_session);
  core->ForceClose(old_session, "late");
  EXPECT_EQ(core->OpenStreams(), 0);
  EXPECT_TRUE(new_session->Deliver(1, Bytes{1}));
  EXPECT_FALSE(old_session->Deliver(1, Bytes{1}));
  EXPECT_EQ(Must(core->Get({})), new_session);
}

TEST_F(ClientCoreTest, RefusesAnAssociationOnceEveryIdIsTaken) {
  const ClientCorePtr core = Core(10);
  const SessionPtr session = Must(core->Get({}));
  uint32_t next = 0;
  const auto draw = [&next] { return next++ % 2; };
  const auto inbox = std::make_shared<PacketInbox>(4);
  EXPECT_EQ(Must(session->AddInbox(inbox, 2, draw)), 0u);
  EXPECT_EQ(Must(session->AddInbox(inbox, 2, draw)), 1u);
  EXPECT_EQ(test::ErrorText(session->AddInbox(inbox, 2, draw)),
            "tuic: every association id is taken");
  session->RemoveInbox(0);
  EXPECT_EQ(Must(session->AddInbox(inbox, 2, draw)), 0u);
}

TEST_F(ClientCoreTest, GivesCountsBackFiveSecondsAfterTheClose) {
  const ClientCorePtr core = Core(10);
  const SessionPtr session = Must(core->Get({}));
  ASSERT_OK(core->Take(*session));
  // Read before the five seconds are armed, so that a slow step between can't shorten them.
  const TimePoint start = Now();
  core->GiveBackLater(session);
  EXPECT_EQ(core->OpenStreams(), 1);
  EXPECT_TRUE(test::WaitFor([&] { return core->OpenStreams() == 0; }, std::chrono::seconds(8)));
  EXPECT_GE(Now() - start, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace kestrune::tuic
