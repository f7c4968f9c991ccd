// The links by which other programs start an action in the app, such as "kestrune://connect" or
// "kestrune://add/<url>". They come from anywhere: reading one does nothing by itself.
#pragma once

#include "app/models/color_scheme.h"
#include "app/models/enums.h"

namespace kestrune::app {

KESTRUNE_ENUM(AppLinkKind, add, installConfig, module, connect, disconnect, toggle, updateSubs,
              connectivityTest, route, color)

struct AppLink {
  AppLinkKind kind = AppLinkKind::add;
  QString url = {};               // for add, installConfig and module
  std::optional<Mode> mode = {};  // for route, unless it asks for scenes
  bool scene = false;
  ColorMap colors = {};  // for color: those that differ from the light scheme

  // Whether it brings something from outside into the app, which the user must agree to first.
  bool needsConfirmation() const { return !url.isEmpty(); }
  bool operator==(const AppLink&) const = default;
};

std::optional<AppLink> parseAppLink(const QString& link);

// The address as the user is asked about it: a character that draws nothing or that turns or breaks
// the line, such as a right-to-left override, stands escaped, so that the address reads as what is
// fetched.
QString shownUrl(const QString& url);

// Those that the desktop hands the app links of.
inline const QStringList kAppLinkSchemes = {"kestrune", "drovak", "corvane"};

// Whether the program was started to open a link. Its arguments are then as the link's writer made
// them, who may have closed the quotes around the link in the command that started the program.
bool isStartedForLink(const QStringList& arguments);

// Nothing for a link that is no colour scheme.
std::optional<ColorMap> colorSchemeFromLink(const QString& link);

}  // namespace kestrune::app
