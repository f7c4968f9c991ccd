// Questions and messages in a small box. The buttons have the keys "alert_cancel" and
// "alert_confirm", and a field has "alert_field". Closing a box any other way is the same as
// cancelling it.
#pragma once

#include <optional>
#include <vector>

#include "app/state/future.h"
#include "app/ui_kit/text_field.h"

namespace kestrune::app {

struct AlertOptions {
  QString title;        // "tip"
  QString confirmText;  // "Confirm"
  QString cancelText;   // "Cancel"
  bool showCancel = true;
  bool destructive = false;
  bool dismissible = true;
};

// Whether the user confirmed.
Future<bool> showAlert(const QString& message, AlertOptions options = {});
// A message with an "OK" button.
void showTip(const QString& title, const QString& message);
// "Are you sure you want to delete?". With `ask` false the answer is yes at once.
Future<bool> confirmDeletion(bool ask = true);

struct TextInputOptions {
  QString text;
  QString confirmText;  // "OK"
  FieldOptions field;
};

// Asks for one line. The answer is trimmed and never empty.
Future<std::optional<QString>> showTextInputAlert(const QString& title,
                                                  TextInputOptions options = {});

// Asks for a text, as typed, that `validate` accepts: it gives the complaint, or an empty text.
Future<std::optional<QString>> showTextFormDialog(const QString& title,
                                                  std::function<QString(const QString&)> validate,
                                                  int maxLength = 256);

struct AlertAction {
  QString key;
  QString label;
  // The alert closes first, unless `staysOpen`.
  Callback onPressed;
  bool bold = false;
  bool destructive = false;
  bool staysOpen = false;
};

// An alert around any widget, which scrolls if it is tall and may be null. Two actions share a
// line; Enter presses the bold one. The result is for closeDialog(), and is deleted when the alert
// closes.
QWidget* showAlertView(const QString& title, QWidget* content, std::vector<AlertAction> actions,
                       bool dismissible = true);

// Logs the failure of something that the user asked for and, unless `silent`, shows it in an alert.
void reportUiFailure(const Error& error, bool silent = true);

template <typename T>
Future<T> runUiAction(const Future<T>& action, bool silent = true) {
  return action.onError(internal::application(),
                        [silent](const Error& error) { reportUiFailure(error, silent); });
}

}  // namespace kestrune::app
