#include "app/pages/config/feedback.h"

#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

Future<void> showFailureOf(const Future<void>& action) {
  return action.onError(qApp, [](const Error& error) { showResultHud(error); });
}

Future<void> showProgressOf(const Future<void>& action, const QString& progress,
                            const QString& success) {
  showProgressHud(progress);
  return showFailureOf(action.then(qApp, [success] { showSuccessHud(success); }));
}

bool isHttpUrl(const QString& text) {
  return text.startsWith(u"http://", Qt::CaseInsensitive) ||
         text.startsWith(u"https://", Qt::CaseInsensitive);
}

void askForUrl(QObject* context, const QString& title, std::function<void(const QString&)> onUrl) {
  showTextInputAlert(title, {.confirmText = AppStrings::download(),
                             .field = {.placeholder = "https://", .maxLength = 2048}})
      .then(context, [onUrl](const std::optional<QString>& url) {
        if (!url) return;
        if (!isHttpUrl(*url)) return showResultHud(AppStrings::urlTip({}).trimmed());
        onUrl(*url);
      });
}

void askToDelete(QObject* context, Callback onConfirmed) {
  confirmDeletion().then(context, [onConfirmed](bool confirmed) {
    if (confirmed) onConfirmed();
  });
}

}  // namespace kestrune::app
