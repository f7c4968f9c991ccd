/*
 * Lists the components named in one bundled text file and opens the licence of the one that is
 * tapped. The constructor makes a row of each line in the list. The row's page then looks for a
 * text file of that name in the same resource folder, so the lines must match the file names.
 */
#include "app/pages/settings/general/acknowledgements_page.h"

#include <QDesktopServices>
#include <QFile>

#include "app/models/usage_events.h"
#include "app/ui_kit/linkified_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Empty if the build found none.
QString licenseAsset(const QString& fileName) {
  QFile file(":/assets/licenses/" + fileName);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void openLicenseLink(const QUrl& url) {
  // The event is reported even if the link turns out not to be valid and nothing opens.
  reportUsageEvent("关于", "打开许可链接");
  if (url.isValid()) QDesktopServices::openUrl(url);
}

Page* componentLicencePage(const QString& name) {
  const QString text = licenseAsset(name + ".txt");
  // An absent licence file still gives a readable page, with a general text that names the
  // component.
  auto* body = new LinkifiedText(text.isEmpty() ? AppStrings::openSourceLicenseBody(name) : text,
                                 openLicenseLink);
  body->setObjectName("license_text");
  auto* page = new Page(name);
  page->setBackground(ColorKey::tableCellBackground);
  page->setBody(body);
  return page;
}

}  // namespace

AcknowledgementsPage::AcknowledgementsPage(const QString& list, const QString& footer)
    : TablePage(AppStrings::acknowledgements()) {
  add(new Label(AppStrings::loveOpenSource(), {.size = 13,
                                               .color = kSecondaryGrey,
                                               .alignment = Qt::AlignHCenter,
                                               .wrap = true,
                                               .margins = {16, 16, 16, 0}}));
  TableSection& rows = section({}, footer).centerFooter().topGap(12);
  // A missing list splits into nothing, which leaves the page without rows. Skipping empty parts
  // keeps a newline at the end from adding a nameless row.
  for (const QString& name : licenseAsset(list + ".list").split('\n', Qt::SkipEmptyParts)) {
    rows.row("component_" + name, name)
        .rowHeight(37)
        .titleSize(15)
        .reports("关于", "查看开源许可")
        .opens([name] { return componentLicencePage(name); });
  }
}

}  // namespace kestrune::app
