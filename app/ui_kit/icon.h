// The app's icons: line drawings on a grid of 24, one SVG each in icons/, tinted when drawn.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace kestrune::app {

// clang-format off
#define KESTRUNE_ICONS(X) \
  X(add) X(addCircle) X(arch) X(atcircle) X(back) X(braces) X(bug) X(ccircle) X(chain) X(check) \
  X(checkCircle) X(chevron) X(chevronDown) X(chevronUp) X(circle) X(close) X(cloud) X(code) \
  X(coins) X(copy) X(database) X(detour) X(docbadge) X(docplus) X(document) X(down) X(eraser) \
  X(export_) X(eye) X(failure) X(files) X(flag) X(flask) X(folder) X(gauge) X(geopin) X(globe) \
  X(grid) X(handle) X(handshake) X(haptic) X(heart) X(helm) X(home) X(icircle) X(import_) \
  X(info) X(layers) X(leave) X(liftoff) X(link) X(map) X(more) X(navvornal) X(notice) X(pages) \
  X(paste) X(pencilCircle) X(play) X(prompt) X(pulse) X(refresh) X(satellite) X(scan) X(search) \
  X(servers) X(settings) X(share) X(sheets) X(shuffle) X(signpost) X(stack) X(success) \
  X(tcircle) X(telegram) X(trash) X(tray) X(truck) X(twitter) X(undo) X(up) X(vornal) X(warning) \
  X(wifi)
// clang-format on

enum class Icon {
  none,
#define X(name) name,
  KESTRUNE_ICONS(X)
#undef X
};

// Draws the icon at `size`, centred in `box`.
void paintIcon(QPainter& painter, Icon icon, const QRectF& box, int size, const QColor& color);

QPixmap iconPixmap(Icon icon, int size, const QColor& color, double pixelRatio);

// The product's logo, in colour, for the window and the tray.
QPixmap logoPixmap(int pixels);

}  // namespace kestrune::app
