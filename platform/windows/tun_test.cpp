#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "platform/tun.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/strict_route_filters.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/result_matchers.h"
#include "tests/support/windows/played_tun_system.h"

namespace kestrune::platform {
namespace {

using test::InFolderOfAnyName;
using test::Must;
using test::RunInFolderOfAnyName;
using test::WriteOutcome;

// The filters of an adapter that a reload replaces stay past its close until the adapter opened in
// its place has its own, so that what they keep off the other interfaces never passes in between;
// a close that nothing holds them past takes them at once.
TEST(WintunDevice, HoldsTheStrictRoutesFiltersPastItsCloseForTheNextAdapter) {
  test::PlayedTunSystem played;
  const TunOptions options{.name = "Kestrune", .auto_route = true, .strict_route = true};
  std::unique_ptr<TunDevice> replaced = Must(OpenTun(options));
  std::shared_ptr<void> held = replaced->HoldFilters();
  EXPECT_OK(replaced->Close());
  std::unique_ptr<TunDevice> next = Must(OpenTun(options));
  held.reset();
  EXPECT_OK(next->Close());
  EXPECT_THAT(played.calls(), testing::ElementsAreArray({
                                  "adapter 1 created",
                                  "filters 1 opened",
                                  "filters 1 added",
                                  "adapter 1 closed",
                                  "adapter 2 created",
                                  "filters 2 opened",
                                  "filters 2 added",
                                  "filters 1 closed",
                                  "filters 2 closed",
                                  "adapter 2 closed",
                              }));
  // Without a strict route there is nothing to hold.
  std::unique_ptr<TunDevice> loose = Must(OpenTun({.name = "Kestrune", .auto_route = true}));
  EXPECT_EQ(loose->HoldFilters(), nullptr);
}

// A system whose IPv6 is switched off gives the adapter no IPv6 interface and refuses it IPv6
// addresses: the adapter starts over IPv4 alone, says that it was refused IPv6, and with a strict
// route keeps IPv6 off the other interfaces as an adapter without IPv6 addresses does.
TEST(WintunDevice, StartsOverIpv4WhereIpv6IsOff) {
  test::PlayedTunSystem played(test::PlayedTunSystem::Ipv6::kOff);
  const std::unique_ptr<TunDevice> device =
      Must(OpenTun({.name = "Kestrune",
                    .inet4_address = {Must(IpPrefix::Parse("198.18.0.1/30"))},
                    .inet6_address = {Must(IpPrefix::Parse("fdfe:dcba:9876::1/126"))},
                    .auto_route = true,
                    .strict_route = true}));
  EXPECT_TRUE(device->ipv6_refused());
  EXPECT_THAT(played.calls(), testing::Contains("address 198.18.0.1/30 added"));
  EXPECT_EQ(played.filters_added(), int(StrictRouteFilters(1, /*adapter_has_ipv6=*/false).size()));
  EXPECT_OK(device->Close());
}

// The stacks read and write the adapter from several threads, and close it from yet another: a
// close waits for the reads and writes under way, which would otherwise go on in the rings of a
// session that the driver has ended, and those that come after it fail; a reader that waits for
// packets is woken by it.
TEST(WintunDevice, ClosesOnceTheReadsAndWritesUnderWayAreDone) {
  test::PlayedTunSystem played;
  played.WatchPackets();
  const struct {
    std::string_view call;
    SocketResult (*make)(TunDevice& device);
  } calls[] = {
      {"adapter 1 writes",
       [](TunDevice& device) {
         const uint8_t packet[20] = {0x45};
         return device.Write(packet);
       }},
      {"adapter 2 reads",
       [](TunDevice& device) {
         uint8_t packet[64];
         return device.Read(packet);
       }},
  };
  for (const auto& [call, make] : calls) {
    const std::unique_ptr<TunDevice> device = Must(OpenTun({.name = "Kestrune"}));
    std::atomic<bool> closed = false;
    bool closed_under_call = false;
    std::thread closer;
    played.WhenCalled([&, call = call](const std::string& line) {
      if (line != call) return;
      closer = std::thread([&] {
        EXPECT_OK(device->Close());
        closed = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      closed_under_call = closed;
    });
    EXPECT_FALSE(make(*device).error) << call;
    closer.join();
    played.WhenCalled(nullptr);
    EXPECT_FALSE(closed_under_call) << call;
    EXPECT_EQ(make(*device).error, WindowsErrorCode(ERROR_HANDLE_EOF)) << call;
  }

  const std::unique_ptr<TunDevice> device = Must(OpenTun({.name = "Kestrune"}));
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] { EXPECT_OK(device->WaitReadable(std::chrono::seconds(20))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_OK(device->Close());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The driver's library is found beside the program however the program's folder is named, and the
// copy of this program that runs there is refused by the load of a wintun.dll that is no library.
TEST(WintunDevice, FindsTheDriverBesideAProgramInAFolderOfAnyName) {
  if (InFolderOfAnyName()) return WriteOutcome(test::ErrorText(OpenTun({.name = "Kestrune"})));
  EXPECT_THAT(RunInFolderOfAnyName({{"wintun.dll", "MZ"}}), testing::StartsWith("load wintun.dll"));
}

// A wintun.dll put beside the program once a start of TUN mode has failed for want of it, as that
// failure asks, is looked for again at the next start.
TEST(WintunDevice, LooksAgainForTheDriverAfterAStartWithoutIt) {
  if (InFolderOfAnyName()) {
    std::string outcome = test::ErrorText(OpenTun({.name = "Kestrune"}));
    Must(WriteFile(Must(ExecutablePath()).parent_path() / "wintun.dll", "MZ"));
    return WriteOutcome(outcome + "\n" + test::ErrorText(OpenTun({.name = "Kestrune"})));
  }
  EXPECT_THAT(RunInFolderOfAnyName({}),
              testing::StartsWith("wintun.dll not found beside the program\nload wintun.dll"));
}

}  // namespace
}  // namespace kestrune::platform
