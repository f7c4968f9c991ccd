#include "core/Corvane/component/fakeip/pool.h"

#include "core/Corvane/component/fakeip/store.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/runtime/sync.h"

namespace kestrune::fakeip {
namespace {

IpAddr FirstUsable(const IpPrefix& range) {
  return range.Masked().addr().Next().Next().Next().Next();
}

IpAddr LastUsable(const IpPrefix& range) { return range.Last().Prev(); }

}  // namespace

struct Pool::State {
  Mutex mutex;
  std::unique_ptr<Store>
      store;  // opened at first use, so that a refused configuration leaves no mark
  Store::Position position;
};

Pool::Pool(const Options& options)
    : options_(options),
      first_(FirstUsable(options.ip_net)),
      last_(LastUsable(options.ip_net)),
      state_(std::make_shared<State>()) {}

void Pool::Restore() {
  auto& [mutex, store, position] = *state_;
  if (store != nullptr) return;
  // A file that could not be opened keeps nothing, and a pool without its mappings answers with
  // addresses that lead nowhere.
  store = options_.persistence && cachefile::Cache().Available() ? NewCacheFileStore(first_.Is6())
                                                                 : NewMemoryStore(options_.size);
  position = store->LoadPosition();
  if (position.offset.IsValid() && position.offset != first_.Prev() && !Contains(position.offset)) {
    (void)store->Flush();  // another range's mappings; Lookup ignores any that stay
    position = {};
  }
  if (!position.offset.IsValid()) position.offset = first_.Prev();
}

IpAddr Pool::Allocate() {
  auto& [offset, cycled] = state_->position;
  Store& store = *state_->store;
  const auto step = [&] {
    cycled |= offset == last_;
    offset = offset == last_ ? first_ : offset.Next();
  };
  // After a crash the stored position is behind the stored mappings, which programs still rely on.
  step();
  while (!cycled && store.Holds(offset)) step();
  if (!cycled) return offset;
  // Round the range, the address in turn may be one that a name still uses while a store that
  // forgets has let go of others. Such a store holds so many at most, so unless the range is no
  // larger, one of that many addresses after it is free.
  const IpAddr in_turn = offset;
  for (size_t passed = 0; store.Holds(offset) && passed < store.Capacity().value_or(0); ++passed) {
    step();
    if (offset == in_turn) break;  // a range no larger than the store, and all of it held
  }
  if (store.Holds(offset)) offset = in_turn;
  return offset;
}

IpAddr Pool::Lookup(const std::string& host) {
  std::lock_guard lock(state_->mutex);
  Restore();
  if (const auto known = state_->store->GetByHost(host); known && Contains(*known)) return *known;
  const IpAddr ip = Allocate();
  state_->store->Put(host, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const IpAddr& ip) {
  if (!Contains(ip)) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  Restore();
  return state_->store->GetByIP(ip);
}

void Pool::CloneFrom(const Pool& previous) {
  if (first_ == previous.first_ && last_ == previous.last_ &&
      options_.persistence == previous.options_.persistence) {
    state_ = previous.state_;
  }
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(state_->mutex);
  Restore();
  TRY(state_->store->Flush());
  state_->position = {.offset = first_.Prev()};
  return {};
}

void Pool::StoreState() {
  std::lock_guard lock(state_->mutex);
  if (state_->store != nullptr) state_->store->SavePosition(state_->position);
}

Result<PoolPtr> New(const Options& options) {
  const IpAddr first = FirstUsable(options.ip_net);
  if (!options.ip_net.Contains(first) || first > LastUsable(options.ip_net)) {
    return Fail("ipnet don't have valid ip");
  }
  return std::make_shared<Pool>(options);
}

}  // namespace kestrune::fakeip
