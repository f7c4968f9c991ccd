#include "app/pages/config/wifi_upload_page.h"

#include <QHostAddress>

#include "app/desktop/transfer/local_address.h"
#include "app/desktop/transfer/wifi_upload.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

Future<QString> lanAddress(App& app) {
  const QString known = app.state.localIp.peek().value_or(QString());
  // The pages' servers listen on IPv4 alone.
  if (QHostAddress(known).protocol() == QAbstractSocket::IPv4Protocol) return readyFuture(known);
  return runInWorker(getLocalIpv4);
}

WifiUploadPage::WifiUploadPage(App& app) : TablePage(AppStrings::wifiUpload()) {
  const ImportUpload import = [this, &app](const QString& content, const QString& name) -> Status {
    TRY(ConfigFileStore(app.paths).importUploadedConfig(content, name));
    app.configs.reload();
    app.setup.applyProfileDebounced({.quiet = true});
    m_received.update([&name](QStringList& names) { names.append(name); });
    return {};
  };
  auto* server = new PageServer(std::bind_front(handleWifiUploadRequest, import), this);
  lanAddress(app).then(this, [this, server](const QString& address) {
    if (const Status started = server->start(); !started) {
      return m_error.set(toQString(started.error()));
    }
    m_link.set(server->link(address.isEmpty() ? "127.0.0.1" : address));
  });

  const auto hasLink = [this] { return !m_link->isEmpty(); };
  auto* picture = new QHBoxLayout(&add(new QWidget));
  picture->setContentsMargins(0, 32, 0, 0);
  picture->addWidget(new AppIcon(Icon::wifi, 72), 0, Qt::AlignCenter);
  section({}, AppStrings::wifiUploadHint())
      .centerFooter()
      .row("wifi_upload_link",
           [this] {
             if (!m_link->isEmpty()) return m_link.get();
             return m_error->isEmpty() ? AppStrings::wifiUploadWaiting() : m_error.get();
           })
      .centered()
      .titleColor([hasLink] { return hasLink() ? kAccentBlue : kSecondaryGrey; })
      .onTap([this, hasLink] {
        if (!hasLink()) return;
        copyToClipboard(m_link.peek());
        showSuccessHud(AppStrings::copied());
      });

  TableSection& steps = section().visibleWhen(hasLink);
  const Text texts[] = {AppStrings::wifiUploadStep1(),
                        [this] { return AppStrings::wifiUploadStep2(m_link.get()); },
                        AppStrings::wifiUploadStep3()};
  // They wrap: a narrow window would cut the link or the last words off.
  for (int i = 0; const Text& text : texts) {
    steps.add(new Label(text, {.size = 14, .wrap = true, .margins = {16, 11, 16, 11}}))
        .setObjectName(qformat("wifi_upload_step_{}", ++i));
  }

  TableSection& received =
      section(AppStrings::localFiles()).visibleWhen([this] { return !m_received->isEmpty(); });
  received.each([this] { return m_received.get(); },
                [&received](const QString& name, int index) {
                  received.row(qformat("wifi_upload_file_{}", index), name)
                      .icon(Icon::document)
                      .checked(true);
                });
}

}  // namespace kestrune::app
