// The settings that an older release left, with its profiles, rules and scripts inside them, as
// they are converted at the first start of this one. An attempt that did not finish is made again
// under the same ids, and must come to the same.
#include <QTemporaryDir>

#include "app/database/old_layout.h"
#include "app/models/config.h"
#include "base/json.h"
#include "base/scope_exit.h"

using namespace kestrune;
using namespace kestrune::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QTemporaryDir folder;
  static const AppPaths paths{.support = folder.path()};
  const Result<Value> parsed = ParseJson({reinterpret_cast<const char*>(data), size});
  if (!parsed || !parsed->IsMap() || !hasOldLayout(*parsed)) return 0;

  // The scripts' files, under new ids each time.
  const ScopeExit clean([] { std::filesystem::remove_all(toPath(paths.inSupport("scripts"))); });
  const Result<MigrationData> first = migrateOldLayout(*parsed, paths, {});
  if (!first) return 0;
  (void)DecodeAs<Config>(first->configMap);
  const Result<MigrationData> again = migrateOldLayout(*parsed, paths, first->ids);
  if (!again || again->ids != first->ids || again->configMap != first->configMap) std::abort();
  if (again->content.profiles != first->content.profiles) std::abort();
  if (again->content.rules != first->content.rules) std::abort();
  if (again->content.links != first->content.links) std::abort();
  return 0;
}
