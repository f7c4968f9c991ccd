// Whether to show that something is under way. Once on, it stays on for a second, so that quick
// work does not make the indicator flicker.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include "app/state/observable.h"

namespace kestrune::app {

class LoadingFlag {
 public:
  LoadingFlag();

  bool get() const { return m_on.get(); }
  void startLoading();
  void stopLoading();

 private:
  Observable<bool> m_on;
  QElapsedTimer m_sinceStart;
  QTimer m_clear;
};

}  // namespace kestrune::app
