#include "tests/support/mieru/closed_sessions.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {

using namespace std::chrono_literals;

std::vector<StreamPtr> SessionsThatTheServerClosed(mux::Session& client, mux::Session& server,
                                                   int count) {
  std::vector<StreamPtr> ended;
  for (int i = 0; i < count; ++i) {
    const StreamPtr stream = ended.emplace_back(Must(client.OpenStream()));
    stream->SetDeadline(After(60s));
    EXPECT_OK(stream->Write(AsBytes("e")));
    const StreamPtr closing = Must(server.AcceptStream());
    EXPECT_EQ(AsText(Must(ReadBytes(*closing, 1))), "e");
    closing->Close();
    EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrEof));
  }
  return ended;
}

}  // namespace kestrune::test
