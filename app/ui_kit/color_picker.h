// Choosing a colour: the picker's page, and the row that edits one of the theme's colours as text.
#pragma once

#include <QColor>

#include "app/state/future.h"
#include "app/ui_kit/live.h"

namespace kestrune::app {

// Presents the picker. However it is closed, the answer is the colour that it showed last.
Future<QColor> pickColor(const QColor& initial);

// A hexadecimal field above the colour's key, and a swatch that opens the picker. Only valid,
// canonical texts are written to `colorText`.
QWidget* colorSettingRow(const QString& colorKey, Binding<QString> colorText);

// The colour at a point of the spectrum, both coordinates from 0 to 1, and the way back.
QColor spectrumColorAt(QPointF position);
QPointF spectrumPositionOf(const QColor& color);

}  // namespace kestrune::app
