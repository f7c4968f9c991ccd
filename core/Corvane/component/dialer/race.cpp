#include "core/Corvane/component/dialer/race.h"

#include "core/Corvane/common/picker.h"

namespace kestrune::dialer {
namespace {

constexpr Duration kLeastShare = 2s;

Result<StreamPtr> Winner(Picker<StreamPtr>& race) {
  if (std::optional<StreamPtr> conn = race.Wait()) return std::move(*conn);
  return Fail(*race.error());
}

}  // namespace

Result<StreamPtr> DialInTurn(const Context& ctx, std::span<const AddrPort> endpoints,
                             const Connect& connect) {
  std::optional<Error> first_error;
  for (auto left = std::ssize(endpoints); const AddrPort& endpoint : endpoints) {
    const Duration share = std::max(kLeastShare, (ctx.deadline() - Now()) / left--);
    Result<StreamPtr> conn = connect(ctx.WithTimeout(share), endpoint);
    if (conn) return conn;
    if (!first_error) first_error = conn.error();
    if (ctx.IsDone()) break;
  }
  return Fail(first_error.value());
}

Result<StreamPtr> DialAtOnce(const Context& ctx, std::span<const AddrPort> endpoints,
                             const Connect& connect) {
  Picker<StreamPtr> race(ctx, Duration::max());
  for (const AddrPort& endpoint : endpoints) {
    race.Go([&] { return connect(race.context(), endpoint); });
  }
  return Winner(race);
}

Result<StreamPtr> DialBoth(const Context& ctx, const Attempt& first, const Attempt& second,
                           Duration head_start) {
  Picker<StreamPtr> race(ctx, Duration::max());
  const Context held_back = race.context().WithTimeout(head_start);
  Event first_failed;
  race.Go([&] {
    Result<StreamPtr> conn = first(race.context());
    if (!conn) first_failed.Set();
    return conn;
  });
  race.Go([&] {
    Result<StreamPtr> conn = second(race.context());
    if (conn) (void)first_failed.Wait(held_back);
    return conn;
  });
  return Winner(race);
}

}  // namespace kestrune::dialer
