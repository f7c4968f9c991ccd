// The newest items of a stream, oldest first. Comparing two states of one list takes no time.
#pragma once

#include <QList>

namespace kestrune::app {

template <typename T>
class FixedList {
 public:
  // A capacity of 0 keeps everything.
  explicit FixedList(qsizetype capacity = 0) : m_capacity(capacity) {}

  const QList<T>& items() const { return m_items; }
  qsizetype capacity() const { return m_capacity; }
  // How many items were ever added: from two readings a model knows which rows are new.
  qint64 added() const { return m_added; }

  void add(const QList<T>& items) {
    m_items << items;
    m_added += items.size();
    trim();
  }

  void clear() { m_items.clear(); }
  void clear(qsizetype capacity) {
    clear();
    m_capacity = capacity;
  }

  bool operator==(const FixedList& other) const {
    return m_added == other.m_added && m_capacity == other.m_capacity &&
           m_items.size() == other.m_items.size();
  }

 private:
  void trim() {
    if (m_capacity > 0 && m_items.size() > m_capacity)
      m_items.remove(0, m_items.size() - m_capacity);
  }

  qsizetype m_capacity;
  qint64 m_added = 0;
  QList<T> m_items;
};

}  // namespace kestrune::app
