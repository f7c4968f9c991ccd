// A property of a control: either a fixed value, or one that follows the app's state.
//
//   row.detail("7890");
//   row.detail([&] { return QString::number(state.port.get()); });  // updated in place
#pragma once

#include <QString>
#include <concepts>
#include <functional>

#include "app/state/observable.h"

namespace kestrune::app {

template <typename T>
class Live {
 public:
  Live() = default;

  template <typename U>
  requires(!std::invocable<U&> && std::convertible_to<U, T>) Live(U&& value)
      : m_value(std::forward<U>(value)) {}

  template <typename Read>
  requires std::is_invocable_r_v<T, Read&> Live(Read read) : m_read(std::move(read)) {}

  Live(const Readable<T>& source) : m_read([&source] { return source.get(); }) {}
  Live(Binding<T> source) : m_read([source] { return source.get(); }) {}

  T get() const { return m_read ? m_read() : m_value; }

  // Calls `apply` with the value now and after every change, for as long as `context` lives.
  void feed(QObject* context, std::function<void(const T&)> apply) const {
    if (m_read) {
      watch(context, m_read, std::move(apply));
    } else {
      apply(m_value);
    }
  }

 private:
  T m_value{};
  std::function<T()> m_read;
};

using Text = Live<QString>;
using Flag = Live<bool>;
using Callback = std::function<void()>;

}  // namespace kestrune::app
