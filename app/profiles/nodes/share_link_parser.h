// Reads single servers: share links ("trojan://...") and server lines ("name = trojan, host, 443,
// password=..."). Pure functions for any thread. What cannot be read gives nothing, silently.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "base/value.h"

namespace kestrune::app {

struct ShareLinkNode {
  ValueMap map;  // the server in the core's proxy form

  QString name() const;
  // A profile text that holds this server alone.
  QString yaml() const;
};

std::optional<ShareLinkNode> parseShareLink(const QString& text);
// The servers of every line that names one, in order.
std::vector<ShareLinkNode> parseShareLinks(const QString& text);

QString nodeMapToYaml(const ValueMap& node);

// An http or https address with a path. One without a path may be a proxy server's.
bool isSubscriptionUrl(const QString& text);
// The share link or subscription URL that a pasted text is or holds.
std::optional<QString> findImportableLink(const QString& text);

}  // namespace kestrune::app
