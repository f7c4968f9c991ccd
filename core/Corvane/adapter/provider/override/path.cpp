/*
 * Reads, lists, changes and removes the parts of a value that a path selects, by recursion that
 * handles the first segment and passes on the rest. Lookup and Expand leave the value alone: one
 * copies what it finds, the other notes pointers with concrete paths. Update and Delete work in
 * place. Expand and Update charge a Budget as they go, and stop when it refuses.
 */
#include "core/Corvane/adapter/provider/override/path.h"

#include "core/Corvane/adapter/provider/override/values.h"

namespace kestrune::provider::expr {
namespace {

using enum Segment::Kind;

// Negative for an index before the start.
int64_t Position(const Segment& segment, const Value& list) {
  // In a list of three, -1 becomes 2 and -4 becomes -1, which callers must check for.
  return segment.index < 0 ? segment.index + std::ssize(list.AsList()) : segment.index;
}

// Whether a member is to go as a whole. Otherwise the rest of each path that selects it is deleted
// from it.
template <typename Selects>
bool DeleteFromMember(Value& member, const std::vector<PathView>& paths, Selects selects) {
  // The rests are collected and deleted in one call, so that indexes deeper down also refer to the
  // list as it was. A path that ends here wins over longer ones, as the member goes with all it
  // holds.
  std::vector<PathView> rests;
  for (const PathView path : paths) {
    if (path[0].kind != kEach && !selects(path[0])) continue;
    if (path.size() == 1) return true;
    rests.push_back(path.subspan(1));
  }
  if (!rests.empty()) Delete(member, rests);
  return false;
}

}  // namespace

// Keys are written without quotes, so the key a.b and the keys a and b both read .a.b. The leading
// dot is there already, hence none before a first key.
std::string PathText(PathView path) {
  std::string text = ".";
  for (const Segment& segment : path) {
    if (segment.kind == kKey) text += (&segment == path.data() ? "" : ".") + segment.key;
    if (segment.kind == kIndex) text += fmt::format("[{}]", segment.index);
    if (segment.kind == kEach) text += "[]";
  }
  return text;
}

void Lookup(const Value& value, PathView path, ValueList& found) {
  if (path.empty()) return found.push_back(value);
  const Segment& segment = path[0];
  if (segment.kind == kEach) {
    for (const Value* member : Members(value)) Lookup(*member, path.subspan(1), found);
  } else if (segment.kind == kKey && value.IsMap()) {
    // The conversion to size_t turns a negative position into a huge one, so the single comparison
    // rejects indexes off either end.
    Lookup(value[segment.key], path.subspan(1), found);
  } else if (const size_t at = Position(segment, value);
             segment.kind == kIndex && at < value.AsList().size()) {
    Lookup(value[at], path.subspan(1), found);
  } else {
    found.emplace_back();
  }
}

Status Expand(const Place& from, PathView path, std::vector<Place>& found, Budget& budget) {
  if (from.path.size() > kMaxPathLength) return Fail("path is too long");
  if (path.empty()) {
    found.push_back(from);
    return {};
  }
  const auto step = [&](const Value& member, Segment segment) -> Status {
    Place next{&member, from.path};
    next.path.push_back(std::move(segment));
    // Each step copies the path so far, so the whole copy is charged and not just the new segment.
    for (const Segment& each : next.path) TRY(budget.Spend(1, sizeof each + each.key.size()));
    return Expand(next, path.subspan(1), found, budget);
  };
  const Value& value = *from.value;
  const Segment& segment = path[0];
  // Must come before the test for null, which copies the segment as written: a Place may not have
  // kEach in its path. The places point into the value, so they hold only as long as it is not
  // changed.
  if (segment.kind == kEach) {
    for (const ValueMap::Entry* entry : SortedEntries(value))
      TRY(step(entry->second, {kKey, entry->first}));
    for (size_t i = 0; i < value.AsList().size(); ++i)
      TRY(step(value[i], {kIndex, {}, int64_t(i)}));
  } else if (value.IsNull()) {
    return step(value, segment);
  } else if (segment.kind == kKey && value.IsMap()) {
    return step(value[segment.key], segment);
  } else if (const int64_t at = Position(segment, value);
             segment.kind == kIndex && value.IsList() && at >= 0) {
    return step(value[size_t(at)], {kIndex, {}, at});
  }
  return {};
}

// Changes are made as the path is walked. If a later member fails, those already changed stay
// changed.
Status Update(Value& value, PathView path, const std::function<Status(Value&)>& change,
              Budget& budget) {
  if (path.empty()) return change(value);
  const Segment& segment = path[0];
  const PathView rest = path.subspan(1);
  if (segment.kind == kEach && value.IsMap()) {
    for (auto& [key, member] : value.MutableMap()) TRY(Update(member, rest, change, budget));
  } else if (segment.kind == kEach && value.IsList()) {
    for (Value& item : value.MutableList()) TRY(Update(item, rest, change, budget));
  } else if (segment.kind == kKey && (value.IsMap() || value.IsNull())) {
    TRY(budget.Spend(1, sizeof(ValueMap::Entry) + segment.key.size()));
    return Update(value.Slot(segment.key), rest, change, budget);
  } else if (segment.kind == kIndex && (value.IsList() || value.IsNull())) {
    const int64_t at = Position(segment, value);
    if (at < 0) return Fail("array index {} is out of range", segment.index);
    ValueList& list = value.MutableList();
    if (size_t(at) >= list.size()) {
      // Charged before the list grows, so a huge index is refused without allocating. Index 5 in a
      // list of two costs 5 - 2 + 1 = 4 values and leaves six.
      TRY(budget.Spend(size_t(at) - list.size() + 1, sizeof(Value)));
      list.resize(at + 1);
    }
    return Update(list[at], rest, change, budget);
  }
  return {};
}

// Builds a new container from the members that stay. Items moved out still count in the old list,
// so its size, and with it the meaning of negative indexes, holds to the end: deleting .[0] and
// .[-1] from three items leaves the middle one.
void Delete(Value& value, const std::vector<PathView>& paths) {
  if (value.IsMap()) {
    ValueMap kept;
    for (ValueMap::Entry& entry : value.MutableMap()) {
      const auto selects = [&](const Segment& s) { return s.kind == kKey && s.key == entry.first; };
      if (!DeleteFromMember(entry.second, paths, selects))
        kept.Set(entry.first, std::move(entry.second));
    }
    value = std::move(kept);
  } else if (value.IsList()) {
    ValueList kept;
    int64_t at = 0;
    for (Value& item : value.MutableList()) {
      const auto selects = [&](const Segment& s) {
        return s.kind == kIndex && Position(s, value) == at;
      };
      if (!DeleteFromMember(item, paths, selects)) kept.push_back(std::move(item));
      ++at;
    }
    value = std::move(kept);
  }
}

}  // namespace kestrune::provider::expr
