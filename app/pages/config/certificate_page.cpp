#include "app/pages/config/certificate_page.h"

#include <QDesktopServices>

#include "app/config_compile/store_file.h"
#include "app/models/date_text.h"
#include "app/pages/config/feedback.h"
#include "app/shell/app.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

CertificatePage::CertificatePage(App& app, const QString& passphrase)
    : TablePage(AppStrings::certificate()), m_app(app), m_passphrase(passphrase) {
  rebuildOn([this] { return m_ca.get(); },
            [this](const std::optional<CaCertificate>& ca) {
              if (ca) addDetails(*ca);
            });
  TableSection& sources = section();
  sources.action("ca_generate", AppStrings::generateNewCa(),
                 [this] { replace([this] { generate(); }); });
  sources.action("ca_paste", AppStrings::clipboardImport(), [this] { paste(); });

  section()
      .visibleWhen([this] { return m_ca->has_value(); })
      .row("ca_delete", AppStrings::deleteCa())
      .destructive()
      .onTap([this] {
        askToDelete(this, [this] { showFailureOf(changeStore(&CaStore::deleteCa)); });
      });
  showFailureOf(changeStore([](const CaStore&) { return Status(); }));
}

void CertificatePage::addDetails(const CaCertificate& ca) {
  TableSection& about = section(AppStrings::certificateAuthority());
  about.row("ca_name", AppStrings::name()).detail(ca.name);
  about.row("ca_created", AppStrings::creationTime()).detail(formatDateTimeText(ca.createdAt));
  section(AppStrings::fingerprint())
      .textArea("ca_fingerprint", fixedText(ca.fingerprint),
                {.minLines = 2, .size = 14, .monospace = true, .readOnly = true});

  TableSection& uses = section({}, AppStrings::caInstallHint());
  uses.action("ca_install", AppStrings::installCertificate(), [this, ca] { install(ca); });
  uses.action("ca_export_crt", AppStrings::caExportCrt(),
              [ca] { exportFile("Kestrune.crt", ca.certificatePem.toUtf8()); });
  uses.action("ca_export_p12", AppStrings::caExportPkcs12(), [this, ca] { exportBundle(ca); })
      .enabledWhen(!ca.privateKeyPem.isEmpty());
}

Future<void> CertificatePage::changeStore(std::function<Status(const CaStore&)> change) {
  const auto work = [store = CaStore(m_app.paths),
                     change]() -> Result<std::optional<CaCertificate>> {
    TRY(change(store));
    return store.ensureCaPassphrase();
  };
  return runInWorker(work).then(qApp,
                                [page = QPointer(this)](const std::optional<CaCertificate>& ca) {
                                  if (page) page->m_ca.set(ca);
                                });
}

void CertificatePage::replace(Callback store) {
  if (!m_ca.peek()) return store();
  showAlert(AppStrings::confirmOverwriteTip(), {.destructive = true})
      .then(this, [store](bool confirmed) {
        if (confirmed) store();
      });
}

void CertificatePage::generate() {
  const auto generateAndSave = [](const CaStore& store) -> Status {
    const CaCertificate ca = TRY(generateCa());
    return store.saveCa(ca);
  };
  showProgressOf(changeStore(generateAndSave), AppStrings::generatingCertificate(),
                 AppStrings::success());
}

void CertificatePage::paste() {
  const std::optional<CaCertificate> ca = importCaFromPem(clipboardText());
  if (!ca) return showResultHud(AppStrings::invalidCertificate());
  replace([this, ca] {
    showFailureOf(changeStore([ca](const CaStore& store) { return store.saveCa(*ca); }));
  });
}

// The system's own viewer offers the installation, and asks for the rights that it needs.
void CertificatePage::install(const CaCertificate& ca) {
  const QString path = m_app.paths.cache + "/Kestrune.crt";
  showFailureOf(runInWorker([path, ca] {
                  return writeTextFile(path, ca.certificatePem);
                }).then(qApp, [path]() -> Status {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return {};
    return Fail("{}", AppStrings::notSupported());
  }));
}

void CertificatePage::exportBundle(CaCertificate ca) {
  if (!m_passphrase.trimmed().isEmpty()) ca.passphrase = m_passphrase.trimmed();
  showFailureOf(
      runInWorker([ca] { return exportPkcs12(ca); }).then(qApp, [](const QByteArray& bundle) {
        exportFile("Kestrune.p12", bundle);
      }));
}

}  // namespace kestrune::app
