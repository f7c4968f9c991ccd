// A search field over a list, which is dimmed from the field's first focus until something is
// typed.
#pragma once

#include <QWidget>

#include "app/ui_kit/live.h"

namespace kestrune::app {

// Its keys are `key` and "_field", "_cancel" and "_dim". It takes ownership of the list.
QWidget* withSearchRow(const QString& key, Binding<QString> query, QWidget* list);

}  // namespace kestrune::app
