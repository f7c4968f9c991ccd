#include "tests/support/mux/slow_upload.h"

#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

using namespace std::chrono_literals;

void ExpectPatienceThroughASlowUpload(const mux::SessionPtr& client, SlowPath& uplink,
                                      const StreamPtr& upload) {
  uplink.Throttle();
  TaskGroup writer;
  writer.Spawn([&] { (void)upload->Write(PatternBytes(4 << 20)); }, Placement::kNextLoop);
  Sleep(1s);
  const StreamPtr second = Must(client->OpenStream());

  // The peer has 5 s to answer a new stream.
  Sleep(12s);
  EXPECT_FALSE(client->IsClosed()) << ErrorText(ReadU8(*second));
  // Once the peer has answered what reached it before the path stalled, a new stream is the last
  // word it owes.
  uplink.Stall();
  Sleep(1s);
  const Result<StreamPtr> third = client->OpenStream();
  EXPECT_TRUE(WaitFor([&] { return client->IsClosed(); }, 10s));
  EXPECT_EQ(third ? ErrorText(ReadU8(**third)) : ErrorText(third),
            "the peer has stopped answering");
  client->Close();
  writer.Wait();
}

void ReadEveryStream(mux::Session& server) {
  TaskGroup readers;
  while (const Result<StreamPtr> stream = server.AcceptStream()) {
    readers.Spawn([stream = *stream] {
      Bytes buffer(16384);
      while (stream->Read(buffer)) {
      }
    });
  }
  readers.Close();
}

}  // namespace kestrune::test
