// A profile's own say over its servers: which to keep, and options forced on all of them.
#pragma once

#include "app/models/profile.h"
#include "base/value.h"

namespace kestrune::app {

// Keeps the servers that the profile's keywords allow, at most `maximum` of them picked at random,
// and takes the others out of the groups. A keyword between slashes is a regular expression. The
// proxies that the app's settings add are no servers of the profile, and always stay.
void filterProxies(ValueMap& config, const Profile& profile);

void applyProxyOverrides(ValueMap& config, const Profile& profile);

}  // namespace kestrune::app
