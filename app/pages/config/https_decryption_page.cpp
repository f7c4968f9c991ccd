#include "app/pages/config/https_decryption_page.h"

#include "app/config_compile/config_lines.h"
#include "app/pages/config/certificate_page.h"
#include "app/pages/config/config_document.h"
#include "app/pages/config/general_page.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

HttpsDecryptionPage::HttpsDecryptionPage(App& app, ConfigDocument& document)
    : TablePage(AppStrings::sectionHttpsDecryption()) {
  const Binding<MitmSection> mitm(
      [&document] { return parseMitmSection(document.lines(section::kMitm)); },
      [&document](const MitmSection& changed) {
        document.edit([&](ConfigSections& text) {
          text.setLines(section::kMitm, formatMitmSection(changed));
        });
      });
  // The authority's own passphrase is only shown. The file gets one only when the user types it.
  m_passphrase.set(mitm.get().passphrase);
  const Binding<QString> passphrase([this] { return m_passphrase.get(); },
                                    [this, mitm](const QString& typed) {
                                      m_passphrase.set(typed);
                                      mitm.field(&MitmSection::passphrase).set(typed);
                                    });
  isCurrent().listen(this, [this, &app](bool current) {
    if (current && m_passphrase.peek().isEmpty()) ensureCaPassphrase(app);
  });

  TableSection& switches = section({}, AppStrings::mitmSniffsOnlyTip());
  switches.toggle("mitm_enable", AppStrings::httpsDecrypt(), mitm.field(&MitmSection::enable));
  switches.toggle("mitm_h2", AppStrings::mitmH2(), mitm.field(&MitmSection::h2));

  TableSection& authority = section(AppStrings::certificateAuthority());
  authority.row("mitm_certificate", AppStrings::certificate()).opens([this, &app] {
    return new CertificatePage(app, m_passphrase.peek());
  });
  authority.field(
      "mitm_passphrase", AppStrings::password(), passphrase,
      {.placeholder = AppStrings::optionalTip(), .secret = true, .alignment = Qt::AlignRight});

  addItemList(section(AppStrings::domain()), "mitm_hostname", mitm.field(&MitmSection::hostnames));
}

void HttpsDecryptionPage::ensureCaPassphrase(App& app) {
  runInWorker([store = CaStore(app.paths)] {
    return store.ensureCaPassphrase();
  }).then(this, [this](const std::optional<CaCertificate>& ca) {
    if (ca && m_passphrase.peek().isEmpty()) m_passphrase.set(ca->passphrase);
  });
}

}  // namespace kestrune::app
