// Reports usage events to the product's own analytics endpoint, in the Matomo tracking format. A
// build that names none reports nothing and keeps no visitor id. UI thread only.
#pragma once

#include <QSize>

#include "app/core_link/app_http.h"
#include "app/database/preferences.h"
#include "app/models/usage_events.h"

namespace kestrune::platform {
struct DeviceInfo;
}

namespace kestrune::app {

class UsageReporter : public QObject {
 public:
  // `resolution` gives the window's size in physical pixels.
  UsageReporter(const AppHttpService& http, QString serviceBase, std::function<QSize()> resolution);

  // Events are dropped until this has ended.
  Future<void> initUsageReporter(Preferences& preferences, QString version);
  // Reports go there from now on. The launch is reported once, when a host is first known.
  void setReportingHost(const QString& origin);

 private:
  void describeDevice(const platform::DeviceInfo& device);
  void trackEvent(const UsageEvent& event);
  void reportLaunchPageView();
  void sendTrackingRequest(const TextPairs& parameters);

  const AppHttpService& m_http;
  QString m_base;
  const std::function<QSize()> m_resolution;
  QString m_reportingHost;
  QString m_visitorId;
  QString m_appVersion;
  QString m_userAgent;
  QString m_userAgentData;
  bool m_launchPageViewPending = false;
};

}  // namespace kestrune::app
