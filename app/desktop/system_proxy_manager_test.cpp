#include "app/desktop/system_proxy_manager.h"

#include <gmock/gmock.h>

#include "app/state/qt_text.h"
#include "platform/desktop/system_proxy.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using platform::ReadSystemProxy;
using test::await;
using test::eventually;

// The real settings tool, on a file in the test's own home.
TEST(SystemProxyManager, ClearsOnlyWhatItSet) {
  const test::TempDir folder;
  const AppPaths paths{.support = fromPath(folder.path())};
  AppState state;
  state.localProxyOpened.set(true);
  const platform::SystemProxy found = ReadSystemProxy().value();

  ASSERT_TRUE(platform::SetSystemProxy(3128, 3128, {}));
  ASSERT_TRUE(await(SystemProxyManager(state, paths).stop()));
  EXPECT_TRUE(ReadSystemProxy()->enabled) << "somebody else's setting";

  {
    const SystemProxyManager crashing(state, paths);
    state.networkSetting.field(&NetworkProps::bypassDomain).set({"*.local", "172.16.*", "it's"});
    state.runTime.set(0);
  }
  const platform::SystemProxy left = ReadSystemProxy().value();
  EXPECT_TRUE(left.enabled);
  EXPECT_EQ(left.port, 7890);
  // Where the desktop knows no wildcards in addresses, the network takes the pattern's place.
  EXPECT_THAT(left.bypass,
              testing::ElementsAre("*.local", testing::AnyOf("172.16.0.0/16", "172.16.*"), "it's"));

  state.runTime.set(std::nullopt);
  SystemProxyManager next(state, paths);
  ASSERT_TRUE(eventually([] { return !ReadSystemProxy()->enabled; }));

  state.runTime.set(0);
  ASSERT_TRUE(eventually([] { return ReadSystemProxy()->enabled; }));
  ASSERT_TRUE(platform::SetSystemProxy(3128, 3128, {}));
  ASSERT_TRUE(await(next.stop()));
  EXPECT_TRUE(ReadSystemProxy()->enabled) << "changed by somebody else meanwhile";

  // The desktop as it was found, for the tests after this one: on Windows its settings are the
  // whole test run's.
  ASSERT_TRUE(platform::ClearSystemProxy());
  EXPECT_EQ(ReadSystemProxy()->enabled, found.enabled);
}

}  // namespace
}  // namespace kestrune::app
