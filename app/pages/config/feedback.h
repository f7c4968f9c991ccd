// How the Config tab tells the user the outcome of something that it stores or downloads. The toast
// comes even when the page that began it has closed.
#pragma once

#include "app/state/future.h"
#include "app/ui_kit/live.h"

namespace kestrune::app {

// Says nothing unless it fails.
Future<void> showFailureOf(const Future<void>& action);

// Shows progress, then `success` or the failure.
Future<void> showProgressOf(const Future<void>& action, const QString& progress,
                            const QString& success);

// Asks for an http or https address, and calls `onUrl` with it.
void askForUrl(QObject* context, const QString& title, std::function<void(const QString&)> onUrl);

// Calls `onConfirmed` if the user agrees to delete.
void askToDelete(QObject* context, Callback onConfirmed);

bool isHttpUrl(const QString& text);

}  // namespace kestrune::app
