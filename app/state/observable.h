// Values that tell when they change. All of this is for the UI thread.
//
//   Observable<Settings> settings;
//   Derived<bool> verbose{[&] { return settings.get().level == Level::debug; }};
//
//   verbose.watch(page, [=](bool on) { ... });          // now, and on every real change
//   settings.update([](Settings& s) { s.port = 7890; });
//   Binding<int> port = settings.field(&Settings::port);  // what a row is given
//
// Reading with get() inside a derived value, effect() or the first function of watch() is what
// subscribes to a value. Listeners run before the outermost set() returns, only if the new value
// differs, and never after their context is gone.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/state/dependency_graph.h"

namespace kestrune::app {

namespace internal {

template <typename Read, typename Callback>
QObject* observe(QObject* context, Read read, Callback callback, bool atOnce) {
  using T = std::decay_t<std::invoke_result_t<Read&>>;
  return effect(context, [read = std::move(read), callback = std::move(callback), atOnce,
                          last = std::optional<T>()]() mutable {
    T next = read();
    if (last && *last == next) return;
    const std::optional<T> previous = std::exchange(last, std::move(next));
    if (!previous && !atOnce) return;
    untracked([&] {
      if constexpr (std::is_invocable_v<Callback&, const T&>) {
        callback(std::as_const(*last));
      } else if constexpr (std::is_invocable_v<Callback&, const T&, const T&>) {
        callback(previous ? *previous : *last, std::as_const(*last));
      } else {
        callback();
      }
    });
  });
}

}  // namespace internal

// Calls `callback` with what `read` gives, now and whenever that changes. The callback takes
// nothing, the new value, or the previous and the new value.
template <typename Read, typename Callback>
QObject* watch(QObject* context, Read read, Callback callback) {
  return internal::observe(context, std::move(read), std::move(callback), true);
}

// As watch(), but for changes only.
template <typename Read, typename Callback>
QObject* listen(QObject* context, Read read, Callback callback) {
  return internal::observe(context, std::move(read), std::move(callback), false);
}

// A two-way handle on a value or a part of one. Cheap to copy; what it points at must outlive it.
template <typename T>
class Binding {
 public:
  Binding(std::function<T()> read, std::function<void(T)> write)
      : m_read(std::move(read)), m_write(std::move(write)) {}

  T get() const { return m_read(); }
  void set(T value) const { m_write(std::move(value)); }

  template <typename Change>
  void update(Change&& change) const {
    untracked([&] {
      T value = get();
      change(value);
      set(std::move(value));
    });
  }

  template <typename Callback>
  QObject* watch(QObject* context, Callback callback) const {
    return app::watch(context, m_read, std::move(callback));
  }
  template <typename Callback>
  QObject* listen(QObject* context, Callback callback) const {
    return app::listen(context, m_read, std::move(callback));
  }

  template <typename M, typename Record>
  Binding<M> field(M Record::*member) const {
    return {[self = *this, member] { return self.get().*member; },
            [self = *this, member](M value) {
              self.update([&](T& whole) { whole.*member = std::move(value); });
            }};
  }

  // The same value in another form, such as a number as text or a flag inverted.
  template <typename To, typename From>
  auto map(To to, From from) const {
    using U = std::decay_t<std::invoke_result_t<To, T>>;
    return Binding<U>([read = m_read, to] { return to(read()); },
                      [write = m_write, from](U value) { write(from(std::move(value))); });
  }

 private:
  std::function<T()> m_read;
  std::function<void(T)> m_write;
};

// What Observable and Derived have in common.
template <typename T>
class Readable : protected internal::Source {
 public:
  // The reference holds until the value next changes.
  const T& get() const {
    const T& value = peek();
    noteRead();
    return value;
  }
  const T* operator->() const { return &get(); }

  // The value, without subscribing to it.
  virtual const T& peek() const = 0;

  template <typename Callback>
  QObject* watch(QObject* context, Callback callback) const {
    return app::watch(
        context, [this] { return get(); }, std::move(callback));
  }
  template <typename Callback>
  QObject* listen(QObject* context, Callback callback) const {
    return app::listen(
        context, [this] { return get(); }, std::move(callback));
  }
};

template <typename T>
class Observable : public Readable<T> {
 public:
  Observable() = default;
  explicit Observable(T value) : m_value(std::move(value)) {}

  const T& peek() const override { return m_value; }

  void set(T value) {
    if (value == m_value) return;
    m_value = std::move(value);
    this->publish();
  }

  // `change` gets a copy to alter, which is then set.
  template <typename Change>
  void update(Change&& change) {
    T value = m_value;
    change(value);
    set(std::move(value));
  }

  // For values too large to copy and compare: changes in place, and always counts as a change.
  template <typename Change>
  void mutate(Change&& change) {
    change(m_value);
    this->publish();
  }

  Binding<T> binding() {
    return {[this] { return this->get(); }, [this](T value) { set(std::move(value)); }};
  }
  operator Binding<T>() { return binding(); }

  template <typename M, typename Record>
  Binding<M> field(M Record::*member) {
    return {
        [this, member] { return this->get().*member; },
        [this, member](M value) { update([&](T& whole) { whole.*member = std::move(value); }); }};
  }

 private:
  T m_value{};
};

// A value computed from others: when first read, and again when read after one of them changed.
template <typename T>
class Derived final : public Readable<T>, private internal::Reader {
 public:
  explicit Derived(std::function<T()> compute) : m_compute(std::move(compute)) {}

  const T& peek() const override {
    refresh();
    return *m_value;
  }

 private:
  void invalidated() override { this->invalidateReaders(); }

  void refresh() const override {
    auto* self = const_cast<Derived*>(this);  // only the cache changes
    if (!self->takeChange() && m_value) return;
    self->run([self] {
      T value = self->m_compute();
      if (self->m_value && *self->m_value == value) return;
      self->m_value = std::move(value);
      self->noteNewValue();
    });
  }

  std::function<T()> m_compute;
  std::optional<T> m_value;
};

}  // namespace kestrune::app
