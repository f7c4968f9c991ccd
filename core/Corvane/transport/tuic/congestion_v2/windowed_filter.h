// The best of the samples seen within a window of time, kept as three estimates (best, second and
// third best) so that the best can age out without losing everything.
#pragma once

#include <array>

namespace kestrune::tuic::congestion_v2 {

// `Compare` answers 1, 0 or -1 as its first sample is better than, as good as or worse than the
// second. With `kEmptyByTime` the best estimate counts as empty while its time is zero, otherwise
// while its sample is as good as the zero sample.
template <typename Sample, typename Time, typename Compare, bool kEmptyByTime = false>
class WindowedFilter {
 public:
  struct Estimate {
    Sample sample{};
    Time time{};
  };

  explicit WindowedFilter(Time window) : window_(window) {}

  void Update(Sample sample, Time time) {
    const Compare compare;
    const bool empty =
        kEmptyByTime ? estimates_[0].time == Time{} : compare(estimates_[0].sample, Sample{}) == 0;
    if (empty || compare(sample, estimates_[0].sample) >= 0 ||
        time - estimates_[2].time > window_) {
      Reset(sample, time);
      return;
    }
    if (compare(sample, estimates_[1].sample) >= 0) {
      estimates_[1] = estimates_[2] = {sample, time};
    } else if (compare(sample, estimates_[2].sample) >= 0) {
      estimates_[2] = {sample, time};
    }
    if (time - estimates_[0].time > window_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {sample, time};
      if (time - estimates_[0].time > window_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (compare(estimates_[1].sample, estimates_[0].sample) == 0 &&
        time - estimates_[1].time > (window_ >> 2)) {
      estimates_[1] = estimates_[2] = {sample, time};
      return;
    }
    if (compare(estimates_[2].sample, estimates_[1].sample) == 0 &&
        time - estimates_[2].time > (window_ >> 1)) {
      estimates_[2] = {sample, time};
    }
  }

  void Reset(Sample sample, Time time) { estimates_.fill({sample, time}); }
  void Clear() { estimates_.fill({}); }

  Sample best() const { return estimates_[0].sample; }
  const std::array<Estimate, 3>& estimates() const { return estimates_; }

 private:
  Time window_;
  std::array<Estimate, 3> estimates_{};
};

template <typename T>
struct CompareValues {
  int operator()(const T& a, const T& b) const { return a > b ? 1 : a < b ? -1 : 0; }
};

}  // namespace kestrune::tuic::congestion_v2
