// What is left for Qt's style to draw, in the kit's look: menus, tool tips, and the measures of
// scroll bars.
#pragma once

namespace kestrune::app {

// Does nothing the second time.
void installAppStyle();

}  // namespace kestrune::app
