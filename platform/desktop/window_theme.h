// The light or dark look that the desktop asks of programs. UI thread only.
#pragma once

#include <QtGlobal>
#include <optional>

namespace kestrune::platform {

// Where the desktop's own setting says; none where it doesn't, and the palette must tell.
std::optional<bool> SystemPrefersDark();

// Keeps the title bar of a top-level window, drawn by the desktop, in that look, now and whenever
// the setting changes. Nothing where the window manager chooses by itself.
void FollowSystemTitleBar(quintptr native_window);

}  // namespace kestrune::platform
