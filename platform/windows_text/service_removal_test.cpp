#include "platform/windows_text/service_removal.h"

#include <gmock/gmock.h>

namespace kestrune::platform {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNever{std::chrono::hours(1)};

// A service manager on a clock of its own, which only the removal's waits move. The service stops
// at `stops_at`, and is forgotten once it has stopped, is marked and let go, and nobody else holds
// it after `held_until`.
struct Manager final : ServiceRemovalCalls {
  milliseconds stops_at{0};
  milliseconds held_until{0};
  bool stopped_unknown = false;
  bool may_delete = true;

  milliseconds now{0};
  bool asked_to_stop = false, marked = false, released = false;

  void Stop() override { asked_to_stop = true; }
  std::optional<bool> Stopped() override {
    if (stopped_unknown) return std::nullopt;
    return now >= stops_at;
  }
  Status Delete() override {
    if (!may_delete) return Fail("access is denied");
    marked = true;
    return {};
  }
  void Release() override { released = true; }
  bool Exists() override { return !(marked && released && now >= stops_at && now >= held_until); }
  void Wait(milliseconds time) override { now += time; }
};

// A removal that reports success has left nothing that a new installation would run into; one that
// has not finished says why, within its bounds, and always lets go of the service.
TEST(ServiceRemoval, SucceedsOnlyOnceTheServiceIsGone) {
  struct Case {
    std::string_view name;
    milliseconds stops_at, held_until;
    std::string_view failure;  // empty for success
  } const cases[] = {
      {"stopped already", milliseconds(0), milliseconds(0), ""},
      {"stops in a while", milliseconds(3'000), milliseconds(0), ""},
      {"held open a while", milliseconds(0), milliseconds(2'000), ""},
      {"never stops", kNever, milliseconds(0), "did not stop"},
      {"held open by another program", milliseconds(0), kNever, "is marked for deletion"},
  };
  for (const Case& c : cases) {
    Manager manager;
    manager.stops_at = c.stops_at;
    manager.held_until = c.held_until;
    const Status removed = RemoveService("KestruneHelperService", manager);
    EXPECT_TRUE(manager.asked_to_stop && manager.marked && manager.released) << c.name;
    EXPECT_LE(manager.now, kServiceStopPatience + kServiceDeletionPatience) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(removed) << c.name << ": " << (removed ? "" : removed.error().text());
      EXPECT_FALSE(manager.Exists()) << c.name;
    } else {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_THAT(removed.error().text(), testing::HasSubstr(c.failure)) << c.name;
    }
  }
}

TEST(ServiceRemoval, ReportsARefusedDeletionAndWaitsForNoAnswer) {
  Manager refused;
  refused.may_delete = false;
  const Status removed = RemoveService("KestruneHelperService", refused);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().text(), testing::HasSubstr("access is denied"));
  EXPECT_TRUE(refused.released);

  // A service manager that won't say whether the service stopped is not waited for in vain.
  Manager silent;
  silent.stopped_unknown = true;
  EXPECT_TRUE(RemoveService("KestruneHelperService", silent));
  EXPECT_EQ(silent.now, milliseconds(0));
}

}  // namespace
}  // namespace kestrune::platform
