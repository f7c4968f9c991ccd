/*
 * Checks what callbacks on observable values receive. Each test collects the values its callbacks
 * were given and compares the whole sequence, so a call too many fails as surely as a missing one.
 */
#include "app/state/observable.h"

#include <gmock/gmock.h>

namespace kestrune::app {
namespace {

using testing::ElementsAre;

TEST(Observable, ListenersSeeWholeChangesAndOnlyRealOnes) {
  Observable<int> number{1};
  int computed = 0;
  Derived<int> twice{[&] { return 2 * number.get(); }};
  Derived<bool> odd{[&] { return number.get() % 2 == 1; }};
  Derived<int> oddRuns{[&] { return odd.get(), ++computed; }};
  QObject context;
  std::vector<int> sums;
  watch(
      &context, [&] { return number.get() + twice.get(); }, [&](int sum) { sums.push_back(sum); });
  oddRuns.watch(&context, [] {});

  number.set(3);
  number.set(3);
  // 3 is odd as 1 was, so `odd` keeps its value and `oddRuns` isn't computed again.
  EXPECT_EQ(computed, 1);
  batchChanges([&] {
    number.set(5);
    number.set(4);
  });
  // 1 + 2 on watching, 3 + 6 after the first set, 4 + 8 after the batch; its passing 5 leaves no
  // sum.
  EXPECT_THAT(sums, ElementsAre(3, 9, 12));
  EXPECT_EQ(computed, 2);
}

TEST(Observable, AListenerMayChangeValuesAndDeleteItsContext) {
  Observable<int> number;
  auto* context = new QObject;
  std::vector<int> seen;
  number.listen(context, [&](int previous, int next) {
    seen.insert(seen.end(), {previous, next});
    if (next == 2) delete context;
    number.set(next + 1);
  });
  // The listener sets 2 and is gone with its context before it sets 3, which nobody hears.
  number.set(1);
  EXPECT_THAT(seen, ElementsAre(0, 1, 1, 2));
  EXPECT_EQ(number.get(), 3);
}

TEST(Observable, ABindingReachesOneNestedField) {
  struct Inner {
    int port = 1;
    bool operator==(const Inner&) const = default;
  };
  struct Outer {
    Inner inner;
    bool flag = false;
    bool operator==(const Outer&) const = default;
  };
  QObject context;  // outlives the value
  Observable<Outer> outer;
  const Binding<int> port = outer.field(&Outer::inner).field(&Inner::port);
  std::vector<int> seen;
  port.watch(&context, [&](int value) { seen.push_back(value); });
  outer.field(&Outer::flag).set(true);
  port.set(2);
  EXPECT_THAT(seen, ElementsAre(1, 2));
  EXPECT_TRUE(outer->flag);
}

}  // namespace
}  // namespace kestrune::app
