#include "app/pages/data/connection_detail_page.h"

#include <QHBoxLayout>

#include "app/l10n/app_strings.h"
#include "app/models/date_text.h"
#include "app/pages/data/model/connection_texts.h"
#include "app/ui_kit/number_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// The value wraps, since a host name is of no use with its end cut off.
QWidget* detailRow(const QString& key, const QString& label, const QString& value) {
  auto* row = new QWidget;
  auto* text =
      new Label(value, {.color = kSecondaryGrey, .alignment = Qt::AlignRight, .wrap = true});
  text->setObjectName(key);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(16);
  layout->addWidget(new Label(label), 0, Qt::AlignTop);
  layout->addWidget(text, 1);
  return row;
}

QString endpointText(const QString& address, const QString& port) {
  return address.isEmpty() || port.isEmpty() ? address : QString(address + ':' + port);
}

QString dnsModeName(std::optional<DnsMode> mode) {
  constexpr const char* kNames[] = {"normal", "fakeIp", "redirHost", "hosts"};
  return mode ? kNames[static_cast<int>(*mode)] : "";
}

}  // namespace

ConnectionDetailPage::ConnectionDetailPage(const TrackerInfo& connection)
    : TablePage(AppStrings::details(AppStrings::connection())) {
  const Metadata& metadata = connection.metadata;
  TableSection& rows = section();
  const auto always = [&rows](const QString& key, const QString& label, const QString& value) {
    rows.add(detailRow("connection_" + key, label, value));
  };
  const auto ifPresent = [&](const QString& key, const QString& label, const QString& value) {
    if (!value.isEmpty()) always(key, label, value);
  };
  QString rule = connection.rule;
  if (!connection.rulePayload.isEmpty()) rule += '(' + connection.rulePayload + ')';

  always("start", AppStrings::creationTime(), formatDateTimeText(connection.start.toLocalTime()));
  ifPresent("process", AppStrings::process(), processLabel(connection));
  always("network", AppStrings::networkType(), metadata.network);
  always("rule", AppStrings::rule(), rule);
  ifPresent("host", AppStrings::host(), metadata.host);
  ifPresent("source", AppStrings::source(), endpointText(metadata.sourceIP, metadata.sourcePort));
  ifPresent("destination", AppStrings::destination(),
            endpointText(metadata.destinationIP, metadata.destinationPort));
  always("upload", AppStrings::upload(), byteSizeText(connection.upload));
  always("download", AppStrings::download(), byteSizeText(connection.download));
  ifPresent("geoip", AppStrings::destinationGeoIP(), metadata.destinationGeoIP.join(' '));
  ifPresent("asn", AppStrings::destinationIPASN(), metadata.destinationIPASN);
  ifPresent("dns_mode", AppStrings::dnsMode(), dnsModeName(metadata.dnsMode));
  ifPresent("special_proxy", AppStrings::specialProxy(), metadata.specialProxy);
  ifPresent("special_rules", AppStrings::specialRules(), metadata.specialRules);
  ifPresent("remote", AppStrings::remoteDestination(), metadata.remoteDestination);

  auto* chain = new QHBoxLayout(&rows.add(new QWidget));
  chain->setContentsMargins(16, 8, 16, 8);
  auto* label = new Label(AppStrings::proxyChains(), {.margins = {0, 4, 0, 4}});
  label->setObjectName("connection_chains");
  label->setMinimumWidth(label->sizeHint().width());
  chain->addWidget(label, 1, Qt::AlignTop);
  auto* chips = new QVBoxLayout;
  chips->setSpacing(8);
  chain->addLayout(chips);
  // A provider may name a proxy more widely than the window: its chip is cut to the room beside the
  // label, where else it would widen the page past the window and squeeze every row above it.
  for (const QString& name : connection.chains) {
    PlainButton* chip = tagChip(name, false, {});
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    chips->addWidget(chip, 0, Qt::AlignRight);
  }
}

}  // namespace kestrune::app
