// What a subscription server sends: an engine configuration, or a list of share links that may be
// wrapped in Base64 once or twice, and a report of the traffic used. Pure functions for any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include "app/models/core_records.h"

namespace kestrune::app {

// The text of the profile's file. A list becomes one "proxies" document, in which names are unique
// and servers of types that the core lacks are left out. Anything else passes through, trimmed.
QString decodeSubscriptionBytes(const QByteArray& body);

// Whether a profile's text is a configuration with servers or providers of them.
bool hasServers(const QString& profileText);

// From the "subscription-userinfo" header, else from a "STATUS=" line of the body. All zero when
// neither says anything.
SubscriptionInfo subscriptionInfoFrom(const QByteArray& body, const QString& header);

}  // namespace kestrune::app
