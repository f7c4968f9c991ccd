/*
 * Runs registered callbacks as a thread ends, in the order they were added, from a per-thread list
 * under one pthread key.
 */
#include "platform/thread_end.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace kestrune::platform {
namespace {

using Cleanups = std::vector<std::pair<void (*)(void*), void*>>;

void RunCleanups(void* cleanups) {
  const auto* list = static_cast<Cleanups*>(cleanups);
  // The key's value is already null here, so a cleanup that calls AtThreadEnd starts a new list
  // instead of growing this one.
  for (const auto& [cleanup, data] : *list) cleanup(data);
  delete list;
}

pthread_key_t Key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, RunCleanups);
    return made;
  }();
  return key;
}

}  // namespace

void AtThreadEnd(void (*cleanup)(void*), void* data) {
  auto* list = static_cast<Cleanups*>(pthread_getspecific(Key()));
  if (list == nullptr) {
    list = new Cleanups;
    pthread_setspecific(Key(), list);
  }
  list->emplace_back(cleanup, data);
}

bool ThreadLocalsDestroyedInPlace() { return true; }

}  // namespace kestrune::platform
