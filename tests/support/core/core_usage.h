// What a real core holds, as its control interface and the system tell: its tasks, descriptors and
// memory, and whether they come back to where they were once its connections have ended.
#pragma once

#include <map>
#include <string>

#include "tests/support/core/api_client.h"

namespace kestrune::test {

struct Usage {
  int64_t tasks;
  int64_t descriptors;
  int64_t memory;  // resident, of the program's own (not of the files it maps, such as its code)
  int64_t heap;    // in use on the heap
  int64_t threads;
  std::map<std::string, int64_t> sites;
  // The dispatcher's workers start with the datagrams that hash to them, and stay: of the tasks
  // started in its file, theirs are the oldest.
  std::string workers;
};

Usage UsageOf(RunningCore& core, const ApiClient& api);

// A core's size as it runs, for the record of a long run, with where most of its tasks started.
std::string SizeOf(const ApiClient& api, size_t sites_shown = 0);

// That the core's tasks and descriptors come back to `before` within `patience`, and its memory
// to no more than what it keeps on purpose beyond that. UDP sessions are closed first, as they
// would last another minute.
void ExpectBackAt(const Usage& before, RunningCore& core, const ApiClient& api,
                  Duration patience = kPatience);

}  // namespace kestrune::test
