// Where the product's own services are. All of it comes from the build and is empty by default:
// then nothing is asked or reported.
#pragma once

#include <QStringList>

namespace kestrune::app {

struct ServiceSettings {
  static ServiceSettings ofThisBuild();

  // An origin. The versions file is looked for there, and download paths start from it.
  QString updateBase;
  // It is also looked for at each prefix under each of these domains, and under domains that are
  // derived from the date and the key.
  QStringList updateBaseDomains;
  QStringList updateHostPrefixes;
  QString endpointKey;
  // Sites whose answers tell the date.
  QStringList dateSources;
  QString updateChannel;
  // The Ed25519 public key, in Base64, under which packages are signed.
  QString signingKey;
  // An origin.
  QString usageBase;
};

}  // namespace kestrune::app
