// Drags that begin on any control inside an area. Once the pointer has gone some way, the innermost
// area that wants a drag in that direction gets it, and the control that was pressed is let go.
// Text fields, scroll bars and controls marked with keepDrags() keep their drags to themselves.
#pragma once

#include <QWidget>
#include <functional>

namespace kestrune::app {

struct DragHandler {
  Qt::Orientation orientation = Qt::Horizontal;
  // `start` is in the area's coordinates; `direction` is 1 for right or down, else -1.
  std::function<bool(QPoint start, int direction)> begin;
  std::function<void(double delta)> move;
  // In pixels a second.
  std::function<void(double velocity)> end;
};

void handleDrags(QWidget* area, DragHandler handler);

void keepDrags(QWidget* control);

// Whether typing goes into this widget.
bool isTextInput(const QWidget* widget);

// A press outside the text field that has the focus takes the focus away, except on a control
// marked with this.
void keepTextFocus(QWidget* control);

}  // namespace kestrune::app
