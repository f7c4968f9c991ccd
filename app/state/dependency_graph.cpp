/*
 * Records which sources a computation reads, and runs effects again when one of those sources has
 * a new version. A read links the running reader and the source both ways and notes the version
 * seen. Publishing raises the version, marks readers as stale, through derived values too, and
 * queues the effects it reaches. The outermost batch then drains the queue, where an effect
 * compares versions before it runs. All of this shares one scheduler, which holds the running
 * reader, the batch depth and the queue.
 */
#include "app/state/dependency_graph.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

namespace kestrune::app {
namespace {

class Effect;

struct Scheduler {
  internal::Reader* running = nullptr;
  int openBatches = 0;
  std::deque<std::weak_ptr<Effect>> due;
};

Scheduler& scheduler() {
  static Scheduler instance;
  return instance;
}

class Effect final : public internal::Reader, public std::enable_shared_from_this<Effect> {
 public:
  explicit Effect(std::function<void()> body) : m_body(std::move(body)) {}

  void start() { run(m_body); }
  void runIfChanged() {
    if (takeChange()) run(m_body);
  }

 private:
  // Queued as a weak pointer, so that an effect that ends while it waits is skipped by
  // batchChanges().
  void invalidated() override { scheduler().due.push_back(weak_from_this()); }

  std::function<void()> m_body;
};

// Shares its effect with the run under way, whose body may well delete the context.
class EffectOwner final : public QObject {
 public:
  EffectOwner(QObject* context, std::shared_ptr<Effect> effect)
      : QObject(context), m_effect(std::move(effect)) {}

 private:
  std::shared_ptr<Effect> m_effect;
};

}  // namespace

QObject* effect(QObject* context, std::function<void()> body) {
  const auto created = std::make_shared<Effect>(std::move(body));
  auto* owner = new EffectOwner(context, created);
  batchChanges([&] { created->start(); });
  return owner;
}

void endEffectsUnder(QObject* root) {
  for (QObject* child : QObjectList(root->children())) {
    if (dynamic_cast<EffectOwner*>(child) != nullptr) {
      delete child;
    } else {
      endEffectsUnder(child);
    }
  }
}

void untracked(const std::function<void()>& body) {
  internal::Reader* outer = std::exchange(scheduler().running, nullptr);
  body();
  scheduler().running = outer;
}

void batchChanges(const std::function<void()>& body) {
  Scheduler& state = scheduler();
  ++state.openBatches;
  body();
  // The outermost batch stays open while it runs the effects, so that their changes queue up too.
  while (state.openBatches == 1 && !state.due.empty()) {
    const std::shared_ptr<Effect> next = state.due.front().lock();
    state.due.pop_front();
    if (next) next->runIfChanged();
  }
  --state.openBatches;
}

namespace internal {

Source::~Source() {
  for (Reader* reader : m_readers) {
    std::erase_if(reader->m_reads,
                  [this](const Reader::Read& read) { return read.source == this; });
  }
}

void Source::noteRead() const {
  Reader* reader = scheduler().running;
  if (reader == nullptr) return;
  const auto isThis = [this](const Reader::Read& read) { return read.source == this; };
  // A repeated read keeps the version of the first. If an effect reads at version 3 and then sets
  // the source itself, 4 differs from 3 and the effect runs once more.
  if (std::any_of(reader->m_reads.begin(), reader->m_reads.end(), isThis)) return;
  reader->m_reads.push_back({this, m_version});
  m_readers.push_back(reader);
}

void Source::invalidateReaders() const {
  for (Reader* reader : m_readers) {
    // A reader reached by several paths is told once, so an effect is queued once however many of
    // its sources change.
    if (!std::exchange(reader->m_stale, true)) reader->invalidated();
  }
}

void Source::publish() const {
  noteNewValue();
  batchChanges([this] { invalidateReaders(); });
}

Reader::~Reader() { forgetSources(); }

bool Reader::takeChange() {
  if (!std::exchange(m_stale, false)) return false;
  // In the order of reading: an earlier value may be what made a later one safe to compute.
  for (const Read& read : m_reads) {
    read.source->refresh();
    // A derived value that comes out equal keeps its version, so an effect that read only that
    // does not run. Its reads stay registered for the next change.
    if (read.source->m_version != read.version) return true;
  }
  return false;
}

void Reader::run(const std::function<void()>& computation) {
  // Dependencies are collected afresh, so a source read only in a branch no longer taken stops
  // waking this reader.
  forgetSources();
  // A derived value may be computed in the middle of an effect, whose later reads must count for
  // the effect again.
  Reader* outer = std::exchange(scheduler().running, this);
  computation();
  scheduler().running = outer;
}

void Reader::forgetSources() {
  for (const Read& read : m_reads) std::erase(read.source->m_readers, this);
  m_reads.clear();
}

}  // namespace internal
}  // namespace kestrune::app
