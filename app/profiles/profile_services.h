// What the profiles need of the network and of the running core. The shell wires it.
#pragma once

#include "app/models/profile.h"
#include "app/state/future.h"

namespace kestrune::app {

struct SubscriptionResponse {
  QByteArray body;
  QString userInfo;  // the "subscription-userinfo" header
};

class ProfileServices {
 public:
  virtual ~ProfileServices() = default;

  // Downloads are bounded, and fail with a text for the user. A subscription's goes by the
  // profile's user agent and the subscription settings.
  virtual Future<SubscriptionResponse> downloadSubscription(const Profile& profile) = 0;
  virtual Future<QByteArray> download(const QString& url) = 0;

  // The core's complaint, or the empty text. No answer is a failure.
  virtual Future<QString> validateConfig(const QString& path) = 0;
  virtual Future<QString> clearEffect(qint64 profileId) = 0;

  virtual void applyProfileDebounced(bool quiet) = 0;
  virtual void testAllProxyDelays() = 0;
};

}  // namespace kestrune::app
