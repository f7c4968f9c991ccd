/*
 * Turns a flag on at once and off no sooner than a second after the latest start.
 */
#include "app/models/loading_flag.h"

namespace kestrune::app {

LoadingFlag::LoadingFlag() {
  m_clear.setSingleShot(true);
  m_clear.callOnTimeout([this] { m_on.set(false); });
}

void LoadingFlag::startLoading() {
  // A switch-off left from earlier work would otherwise fall into this one.
  m_clear.stop();
  m_sinceStart.start();
  m_on.set(true);
}

void LoadingFlag::stopLoading() {
  constexpr qint64 kLeastMilliseconds = 1000;
  const qint64 left = m_sinceStart.isValid() ? kLeastMilliseconds - m_sinceStart.elapsed() : 0;
  if (left <= 0) return m_on.set(false);
  m_clear.start(static_cast<int>(left));
}

}  // namespace kestrune::app
