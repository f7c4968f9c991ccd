// The web dashboard's static files, under "/ui/". Anybody may ask, so nothing outside the folder is
// ever served, whether by ".." or through a link. Folders are not listed.
#pragma once

#include "core/Corvane/hub/route/exchange.h"

namespace kestrune::route {

void ServeDashboard(Exchange& exchange, const std::string& folder);

}  // namespace kestrune::route
