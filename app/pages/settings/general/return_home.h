// Where the user is taken after a change to the whole interface.
#pragma once

namespace kestrune::app {

class App;

// Closes the pages of the Settings tab and shows the home page.
void returnHome(App& app);

}  // namespace kestrune::app
