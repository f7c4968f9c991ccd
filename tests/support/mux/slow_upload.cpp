#include "tests/support/mux/slow_upload.h"

#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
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

void ExpectYamuxPatienceThroughASlowUpload(StreamPtr carrier, SlowPath& uplink,
                                           const std::function<Result<StreamPtr>()>& accept) {
  const mux::SessionPtr client = mux::NewYamuxClient(std::move(carrier));
  const StreamPtr upload = Must(client->OpenStream());
  ASSERT_OK(upload->Write(AsBytes("hi")));
  const mux::SessionPtr served = mux::NewYamuxServer(Must(accept()));
  TaskGroup peer;
  peer.Spawn([&] { ReadEveryStream(*served); });
  ExpectPatienceThroughASlowUpload(client, uplink, upload);
  served->Close();
  peer.Wait();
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
