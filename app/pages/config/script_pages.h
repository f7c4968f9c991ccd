// The pages around a line of the Script section: its file's editor, its test, and a run of a text.
#pragma once

#include <optional>

#include "app/models/app_paths.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;

// A line may come from anyone's configuration, and its path may lead anywhere, with ".." or from
// the root, or name one of the system's devices: its test reads only the file inside the scripts
// folder that this gives.
std::optional<QString> scriptFileInFolder(const AppPaths& paths, const QString& path);

// A line may come from anyone's configuration, so the editor writes nowhere but in its own folder,
// and into no device: it takes only such a plain name.
bool isPlainScriptName(const QString& name);

// Opens the editor on the script that `path` names among the app's own script files. With an empty
// path it asks for a name, and writes that to `path`.
void openScriptFile(Page* from, App& app, Binding<QString> path);

// Loads and runs the script of a line, and shows each step.
Page* scriptTestPage(App& app, const QString& line);

}  // namespace kestrune::app
