#include "core/link/link.h"

#include "base/json.h"
#include "core/link/batcher.h"
#include "core/link/frame.h"
#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"

namespace kestrune::link {
namespace {

using test::Must;

TEST(Link, EveryCallIsAnsweredWhateverItsHandlerDoes) {
  Event release;
  const MethodTable methods = {
      {"slow",
       [&](const Value&) {
         release.Wait();
         return Value("late");
       }},
      {"throw", [](const Value&) -> Value { throw std::runtime_error("boom"); }},
      {"huge", [](const Value&) { return Value(std::string(kMaxFrameSize, 'x')); }},
  };
  auto [app, core] = Pipe(1024);
  Link link(core);
  TaskGroup serving;
  serving.Spawn([&] { link.Serve(methods); });

  ASSERT_OK(WriteFrame(*app, R"({"ID":"1","method":"slow"})"));
  ASSERT_OK(WriteFrame(*app, R"({"id":"2","method":"throw"})"));
  EXPECT_EQ(Must(ReadFrame(*app)),
            R"({"id":"2","result":null,"error":)"
            R"({"code":"internal_error","message":"internal panic: boom","details":null}})");
  ASSERT_OK(WriteFrame(*app, R"({"method":"huge"})"));
  EXPECT_EQ(Must(ReadFrame(*app)),
            R"({"result":null,"error":{"code":"internal_error",)"
            R"("message":"IPC frame exceeds 67108864 bytes","details":null}})");
  release.Set();
  EXPECT_EQ(Must(ReadFrame(*app)), R"({"id":"1","result":"late"})");

  app->Close();
  serving.Wait();
  link.Close();
}

TEST(Batcher, KeepsTheNewestAndGivesBulkATurnAfterEight) {
  Batcher batcher;
  const auto number = [](int i) { return [i](std::string& out) { out += std::to_string(i); }; };
  for (int i = 0; i < 300; ++i) batcher.PostBulk({"request", number(i)});
  for (int i = 0; i < 20; ++i) batcher.PostPriority({"delay", number(i)});

  std::vector<Value> batches;
  batcher.Run(Context().WithDeadline(kExpired),
              [&](std::string_view batch) { batches.push_back(Must(ParseJson(batch))); });

  ASSERT_EQ(batches.size(), 9u);
  std::string order;
  for (const Value& message : batches[0].AsList()) order += message["type"].AsString()[0];
  EXPECT_EQ(order, "ddddddddrddddddddrddddrrrrrrrrrr");
  EXPECT_EQ(ToJson(batches[0][8]), R"({"type":"request","data":44})");
  EXPECT_EQ(batches[8].size(), 20u);
  EXPECT_EQ(batches[8][19]["data"], 299);
}

}  // namespace
}  // namespace kestrune::link
