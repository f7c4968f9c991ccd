// The pages around a line of the Script section: its file's editor, its test, and a run of a text.
#pragma once

#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;

// Opens the editor on the script that `path` names among the app's own script files. With an empty
// path it asks for a name, and writes that to `path`.
void openScriptFile(Page* from, App& app, Binding<QString> path);

// Loads and runs the script of a line, and shows each step.
Page* scriptTestPage(App& app, const QString& line);

}  // namespace kestrune::app
