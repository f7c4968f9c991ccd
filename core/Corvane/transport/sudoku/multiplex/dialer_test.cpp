#include "core/Corvane/transport/sudoku/multiplex/dialer.h"

#include <atomic>

#include "core/Corvane/transport/sudoku/address.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

// Servers that echo every stream, and count the connections made to them. Their tasks hold them,
// as nobody waits for those.
class Servers : public std::enable_shared_from_this<Servers> {
 public:
  MultiplexDialer::BaseDialer Dialer() {
    return [self = shared_from_this()](const Context& ctx) -> Result<StreamPtr> {
      ++self->dials_;
      if (self->down_) return Fail(kErrConnectionRefused);
      auto [client, server] = Pipe(1 << 20);
      if (self->silent_) {
        // It takes the connection and never answers the handshake, which waits as long as the
        // context lets it.
        {
          const std::lock_guard lock(self->mutex_);
          self->silent_ends_.push_back(server);
        }
        TRY(SetupContextForConn(ctx, *client, [&] { return ReadBytes(*client, 1); }));
      }
      Spawn([self, server = server] {
        if (!ReadBytes(*server, 6)) return;
        const auto session = MuxSession::NewServer(server);
        {
          const std::lock_guard lock(self->mutex_);
          self->sessions_.push_back(session);
        }
        while (const Result<StreamPtr> stream = session->AcceptStream()) {
          Spawn([stream = *stream] {
            for (std::array<uint8_t, 4096> piece; const Result<size_t> got = stream->Read(piece);) {
              if (!stream->Write(ByteView(piece).first(*got))) break;
            }
            stream->Close();
          });
        }
      });
      return client;
    };
  }
  void KillAll() {
    const std::lock_guard lock(mutex_);
    for (const auto& session : sessions_) session->Close();
    sessions_.clear();
  }

  std::atomic<int> dials_ = 0;
  std::atomic<bool> down_ = false;
  std::atomic<bool> silent_ = false;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<MuxSession>> sessions_;
  std::vector<StreamPtr> silent_ends_;
};

TEST(MultiplexDialer, SharesOneSessionAndKeepsItUp) {
  const auto servers = std::make_shared<Servers>();
  const auto dialer = Must(MultiplexDialer::New(servers->Dialer()));
  const StreamPtr first = Must(dialer->Dial({}, "example.com:443"));
  const StreamPtr second = Must(dialer->Dial({}, "[::1]:53"));
  EXPECT_EQ(servers->dials_, 1);
  EXPECT_OK(CheckEcho(*second, 10000));
  EXPECT_EQ(ErrorText(dialer->Dial({}, " ")), "target address cannot be empty");

  servers->KillAll();
  EXPECT_TRUE(WaitFor([&] { return servers->dials_ == 2; }, 5s));
  EXPECT_OK(CheckEcho(*Must(dialer->Dial({}, "example.com:80")), 1000));
  EXPECT_EQ(servers->dials_, 2);

  servers->down_ = true;
  servers->KillAll();
  EXPECT_TRUE(WaitFor([&] { return servers->dials_ >= 4; }, 5s));
  dialer->Close();
  EXPECT_EQ(ErrorText(dialer->Dial({}, "example.com:80")), "use of closed network connection");
  dialer->Close();
}

// The background task's session is made with nobody's context to end it, and every dial waits for
// that making.
TEST(MultiplexDialer, GivesUpMakingASessionThatTheServerNeverAnswers) {
  const auto servers = std::make_shared<Servers>();
  const auto dialer = Must(MultiplexDialer::New(servers->Dialer()));
  ASSERT_OK(CheckEcho(*Must(dialer->Dial({}, "example.com:443")), 100));
  servers->silent_ = true;
  servers->KillAll();
  ASSERT_TRUE(WaitFor([&] { return servers->dials_ == 2; }, 5s));
  servers->silent_ = false;
  EXPECT_TRUE(WaitFor(
      [&] { return dialer->Dial(Context().WithTimeout(500ms), "example.com:80").has_value(); },
      15s));
  dialer->Close();
}

TEST(MultiplexDialer, RefusesNothingToDialWith) {
  EXPECT_EQ(ErrorText(MultiplexDialer::New(nullptr)), "nil multiplex base dialer");
}

}  // namespace
}  // namespace kestrune::sudoku
