#include "platform/desktop/window_theme.h"

namespace kestrune::platform {

std::optional<bool> SystemPrefersDark() { return std::nullopt; }

void FollowSystemTitleBar(quintptr) {}

}  // namespace kestrune::platform
