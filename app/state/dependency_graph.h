// The bookkeeping behind observable.h: who read what, and who must look again.
//
// A change marks everything downstream as stale and queues the effects among it. Derived values
// are recomputed only when read, so no effect ever sees half of a change. UI thread only.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrune::app::internal {

class Reader;

// Something that can be read and may change.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

 protected:
  virtual ~Source();

  // Brings the value up to date, with a call of noteNewValue() if it differs.
  virtual void refresh() const {}

  void noteRead() const;
  void noteNewValue() const { ++m_version; }
  void invalidateReaders() const;
  // noteNewValue() and invalidateReaders(), and then the effects run.
  void publish() const;

 private:
  friend class Reader;
  mutable uint64_t m_version = 0;
  mutable std::vector<Reader*> m_readers;
};

// A computation that depends on whatever it read when it last ran.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 protected:
  virtual ~Reader();

  // A source may have changed. Called once until the next takeChange().
  virtual void invalidated() = 0;

  // Whether a source really did change since the last run.
  bool takeChange();
  void run(const std::function<void()>& computation);
  void forgetSources();

 private:
  friend class Source;
  struct Read {
    const Source* source;
    uint64_t version;
  };
  std::vector<Read> m_reads;
  bool m_stale = false;
};

}  // namespace kestrune::app::internal

namespace kestrune::app {

// Runs `body` now, and again whenever a value that it read with get() has changed, until `context`
// is destroyed. Deleting the returned child of `context` ends it sooner.
//
//   effect(label, [=, &state] { label->setText(state.currentProfile.get()->label); });
QObject* effect(QObject* context, std::function<void()> body);

// Ends every effect whose context is `root` or lies below it, ahead of their destruction.
void endEffectsUnder(QObject* root);

// Runs `body` without its reads counting towards the effect or derived value under way.
void untracked(const std::function<void()>& body);

// Runs `body`, holding effects back until all its changes are made.
void batchChanges(const std::function<void()>& body);

}  // namespace kestrune::app
