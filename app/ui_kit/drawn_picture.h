// The app's drawings, made into pictures at a few sizes when it was built (a folder of SIZE.png
// for each drawing). Safe on any thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <span>

namespace kestrune::app {

bool hasDrawnPicture(const QString& folder);

// The drawing as a square of `pixels`, scaled down from the nearest larger size that was made.
// Null where there is no such drawing.
QImage drawnPicture(const QString& folder, int pixels);

// A drawing kept in parts, painted in `colors`, one for each of its placeholder colours.
QImage drawnPicture(const QString& folder, int pixels, std::span<const QColor> colors);

}  // namespace kestrune::app
