#include "app/pages/config/script_pages.h"

#include "platform/files.h"

namespace kestrune::app {
namespace {

// Where the system has devices by these names, a script so called is one of them in whatever folder
// it lies; elsewhere it is a script like any other.
TEST(ScriptFiles, AreNoDeviceOfTheSystem) {
  const AppPaths paths{.support = "/support"};
  for (const char* name : {"greet.js", "nul.js", "CON", "Com1.min.js", "COM0.js", "console.js"}) {
    const bool device = platform::NamesDevice(name);
    EXPECT_EQ(isPlainScriptName(name), !device) << name;
    for (const QString& path :
         {QString(name), "sub/" + QString(name), "/support/app_scripts/" + QString(name)}) {
      EXPECT_EQ(scriptFileInFolder(paths, path).has_value(), !device) << path.toStdString();
    }
  }
  EXPECT_EQ(scriptFileInFolder(paths, "aux/greet.js").has_value(),
            !platform::NamesDevice("aux/greet.js"));
}

}  // namespace
}  // namespace kestrune::app
