// Paths into a value, such as .ws-opts.headers, .alpn[-1] or .peers[].port. A value of the wrong
// kind on the way is never an error: it reads as null or as nothing, and is left as it is.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/Corvane/adapter/provider/override/budget.h"

namespace kestrune::provider::expr {

inline constexpr size_t kMaxPathLength = 32;

struct Segment {
  enum class Kind { kKey, kIndex, kEach };

  Kind kind = Kind::kKey;
  std::string key;
  int64_t index = 0;  // a negative one counts from the end
};
using Path = std::vector<Segment>;
using PathView = std::span<const Segment>;

std::string PathText(PathView path);

// Adds copies of the values that the path leads to.
void Lookup(const Value& value, PathView path, ValueList& found);

// A place that exists or that an update would make, by a path without kEach.
struct Place {
  const Value* value;
  Path path;
};
// Adds the places that the path leads to from a place.
Status Expand(const Place& from, PathView path, std::vector<Place>& found, Budget& budget);

// Hands `change` each place that the path leads to, making those that are missing.
Status Update(Value& value, PathView path, const std::function<Status(Value&)>& change,
              Budget& budget);

// All at once: every index refers to the list as it was.
void Delete(Value& value, const std::vector<PathView>& paths);

}  // namespace kestrune::provider::expr
