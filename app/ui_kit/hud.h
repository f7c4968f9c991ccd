// The toast: a short message over everything else, one at a time. Its key is "hud". Without a
// window these do nothing.
#pragma once

#include <QString>

#include "base/error.h"

namespace kestrune::app {

// With a check mark or a cross. It leaves after a moment, or on a click.
void showResultHud(const QString& message, bool success = false);
void showResultHud(const Error& error);
inline void showSuccessHud(const QString& message) { showResultHud(message, true); }
// Once the page that is closing has gone.
void showSuccessHudDelayed(const QString& message);

// With a spinner. It blocks the window until it is replaced or removed.
void showProgressHud(const QString& message);
bool isHudBusy();

void removeCurrentHud();

}  // namespace kestrune::app
