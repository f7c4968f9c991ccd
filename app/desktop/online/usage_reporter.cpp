#include "app/desktop/online/usage_reporter.h"

#include "app/models/ids.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/json.h"
#include "platform/desktop/installation.h"
#include "platform/random.h"

namespace kestrune::app {
namespace {

constexpr std::string_view kVisitorKey = "matomo_visitor_id";

QString cleanedFirmwareText(QString text) {
  static const QStringList placeholders = {"to be filled by o.e.m.",
                                           "default string",
                                           "system manufacturer",
                                           "system product name",
                                           "not specified",
                                           "unknown",
                                           "invalid"};
  text = text.replace(';', ' ').replace('(', ' ').replace(')', ' ').simplified();
  return placeholders.contains(text, Qt::CaseInsensitive) ? QString() : text;
}

}  // namespace

UsageReporter::UsageReporter(const AppHttpService& http, QString serviceBase,
                             std::function<QSize()> resolution)
    : m_http(http), m_base(std::move(serviceBase)), m_resolution(std::move(resolution)) {}

Future<void> UsageReporter::initUsageReporter(Preferences& preferences, QString version) {
  if (m_base.isEmpty()) return {};
  m_appVersion = version;
  m_visitorId = toQString(preferences.get(kVisitorKey).AsString());
  if (m_visitorId.isEmpty()) {
    m_visitorId = randomHexId().left(16);
    preferences.set(kVisitorKey, m_visitorId.toStdString());
  }
  return runInWorker(platform::ReadDeviceInfo)
      .then(this, [this](const platform::DeviceInfo& device) {
        describeDevice(device);
        setUsageReporter(this, [this](const UsageEvent& event) { trackEvent(event); });
        m_launchPageViewPending = true;
        reportLaunchPageView();
      });
}

void UsageReporter::describeDevice(const platform::DeviceInfo& device) {
  const QString manufacturer = cleanedFirmwareText(device.manufacturer);
  QString model = cleanedFirmwareText(device.product);
  if (model.isEmpty()) model = manufacturer.isEmpty() ? "PC" : manufacturer;
  const QString vendor =
      manufacturer.isEmpty() && device.system == "Windows" ? "Microsoft" : manufacturer;
  m_userAgent = qformat(
                    "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/120.0.0.0 Safari/537.36 {}",
                    device.browser_token, vendor)
                    .trimmed();
  m_userAgentData =
      toQString(ToJson(ValueMap{{"model", model.toStdString()},
                                {"platform", device.system.toStdString()},
                                {"platformVersion", device.system_version.toStdString()},
                                {"mobile", false},
                                {"formFactors", ValueList{"Desktop"}}}));
}

void UsageReporter::setReportingHost(const QString& origin) {
  if (m_base.isEmpty()) return;
  m_base = origin;
  m_reportingHost = QUrl(origin).host();
  reportLaunchPageView();
}

void UsageReporter::reportLaunchPageView() {
  if (m_reportingHost.isEmpty() || !std::exchange(m_launchPageViewPending, false)) return;
  const QString launched = m_appVersion + '-' + m_reportingHost;
  sendTrackingRequest({{"action_name", "kestrune v" + launched},
                       {"url", "app://kestrune/" + launched},
                       {"new_visit", "1"}});
}

void UsageReporter::trackEvent(const UsageEvent& event) {
  QString name = "kestrune_" + event.category + " - " + event.action;
  TextPairs parameters = {{"e_c", name.section(" - ", 0, 0)}};
  parameters.push_back({"e_a", name.replace(" - ", "_")});
  if (!event.dimension.isEmpty()) parameters.push_back({"dimension2", event.dimension});
  sendTrackingRequest(parameters);
}

void UsageReporter::sendTrackingRequest(const TextPairs& parameters) {
  QStringList query;
  const auto add = [&](const QString& key, const QString& value) {
    query.append(key + '=' + QUrl::toPercentEncoding(value));
  };
  add("idsite", "7709");
  add("rec", "1");
  add("apiv", "1");
  add("rand", QString::number(platform::RandomBelow(999'999)));
  add("_id", m_visitorId);
  add("ua", m_userAgent);
  add("dimension1", "kestrune/" + m_appVersion);
  if (const QSize size = m_resolution(); !size.isEmpty())
    add("res", qformat("{}x{}", size.width(), size.height()));
  add("uadata", m_userAgentData);
  for (const auto& [key, value] : parameters) add(key, value);
  m_http.send(this, {.url = m_base + "/matomo.php?" + query.join('&'),
                     .headers = {{"X-Client-Skin", "app"}},
                     .timeout = std::chrono::seconds(5),
                     .maxBytes = 64 << 10});
}

}  // namespace kestrune::app
