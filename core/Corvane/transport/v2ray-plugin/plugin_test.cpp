#include "core/Corvane/transport/v2ray-plugin/plugin.h"

#include "core/runtime/task_group.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::v2ray_plugin {
namespace {

using namespace test;

TEST(V2rayPluginMux, ConsumesWholeFramesAndStopsAtTheEnd) {
  const Bytes wire =
      Hex("0006 0000 02 01 ffff 0001 61"  // surplus metadata
          "0004 0000 04 01 0002 7878"     // a keep-alive with data
          "0004 0000 02 00  0004 0000 03 01 0001 62  0004 0000 02 01 0001 78");
  EXPECT_OK(CheckDecoder([](StreamPtr in) -> Result<StreamPtr> { return NewMux(in); }, wire,
                         AsBytes("ab")));

  const auto server = std::make_shared<ScriptedStream>(Hex("0258"));
  const StreamPtr mux = NewMux(server);
  ASSERT_OK(mux->Write(AsBytes("hello")));
  EXPECT_EQ(ErrorText(ReadU8(*mux)), "invalid metalen");
  mux->Close();
  EXPECT_EQ(server->written(), Hex("000c 0000 01 00 01 0000 01 7f000001"
                                   "0004 0000 02 01 0005 68656c6c6f  0004 0000 03 00"));
}

// A long write goes out as parts, a header and the data of each frame; the frames carry it whole
// and in order all the same, each as full as it may be.
TEST(V2rayPluginMux, CarriesALongWriteWhole) {
  const auto wire = std::make_shared<ScriptedStream>();
  const Bytes data = PatternBytes(600'000);
  ASSERT_OK(NewMux(wire)->Write(data));
  constexpr size_t kOpening = 14, kDataHeader = 8, kFrames = 37;
  EXPECT_EQ(wire->written().size(), kOpening + kFrames * kDataHeader + data.size());
  const StreamPtr server = NewMux(std::make_shared<ScriptedStream>(wire->written()));
  Bytes got;
  std::vector<uint8_t> buffer(100'000);
  for (Result<size_t> read; (read = server->Read(buffer));) {
    got.insert(got.end(), buffer.begin(), buffer.begin() + *read);
  }
  EXPECT_EQ(got, data);
}

// A sub-connection that broke rather than ended, as a relay's does whose program's connection was
// reset, ends with the error flag, so that the server hands what came on for no whole; one that is
// closed ends as it always has.
TEST(V2rayPluginMux, EndsWhatBrokeWithTheErrorFlag) {
  for (const bool broke : {false, true}) {
    const auto server = std::make_shared<ScriptedStream>();
    const StreamPtr mux = NewMux(server);
    ASSERT_OK(mux->Write(AsBytes("hi")));
    broke ? mux->Abort() : mux->Close();
    EXPECT_EQ(server->written(),
              Hex(fmt::format("000c 0000 01 00 01 0000 01 7f000001 0004 0000 02 01 0002 6869"
                              "0004 0000 03 {}",
                              broke ? "02" : "00")));
  }
}

// The server ends the sub-connection with the error flag where its way to the destination failed
// or broke: what came before it is given, and then a reset, so that a download cut short is not
// taken for the whole of it.
TEST(V2rayPluginMux, ReadsAnEndByAnErrorAsAReset) {
  const StreamPtr mux =
      NewMux(std::make_shared<ScriptedStream>(Hex("0004 0000 02 01 0002 6869  0004 0000 03 02")));
  EXPECT_EQ(AsText(Must(ReadBytes(*mux, 2))), "hi");
  EXPECT_TRUE(FailedWith(ReadU8(*mux), kErrConnectionReset));
}

// The server ends every sub-connection with an End frame, with the error flag where it broke: a
// carrier that ends before one, between frames or within one, cut it.
TEST(V2rayPluginMux, ReadsACarrierThatEndsBeforeTheEndFrameAsCut) {
  for (const std::string_view wire :
       {"0004 0000 02 01 0002 6869", "0004 0000 02 01 0002 6869 0004 00"}) {
    SCOPED_TRACE(wire);
    const StreamPtr mux = NewMux(std::make_shared<ScriptedStream>(Hex(wire)));
    EXPECT_EQ(AsText(Must(ReadBytes(*mux, 2))), "hi");
    const Result<uint8_t> next = ReadU8(*mux);
    EXPECT_TRUE(FailedWith(next, kErrUnexpectedEof)) << ErrorText(next);
  }
}

// An abort that comes while a write waits on the carrier, and so can't send the flagged End after
// it, breaks the carrier instead: the server takes what came for no whole all the same.
TEST(V2rayPluginMux, AnAbortDuringAWriteResetsTheCarrier) {
  const auto [near, far] = TcpPair();
  const StreamPtr mux = NewMux(near);
  TaskGroup writer;
  (void)writer.Spawn([&] { (void)mux->Write(PatternBytes(16 << 20)); }, Placement::kNextLoop);
  Sleep(std::chrono::milliseconds(100));
  mux->Abort();
  writer.Wait();
  const Result<Bytes> came = ReadAll(*far, 32 << 20);
  EXPECT_TRUE(FailedWith(came, kErrConnectionReset)) << (came ? "the end" : ErrorText(came));
}

}  // namespace
}  // namespace kestrune::v2ray_plugin
