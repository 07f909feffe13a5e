// A small deterministic random source for the seeding tool.
//
// The standard library's distributions may differ between library versions,
// so a seed would not name the same profile everywhere; every draw here is
// plain integer arithmetic on splitmix64, identical on every machine.
//
// Thread-safety: a value; one Rng per thread. Derive gives independent
// streams, so work split over threads draws the same numbers in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varlo::seed {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n); 0 for n == 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Uniform in [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1)));
  }
  // True with probability percent / 100.
  bool Percent(double percent) { return static_cast<double>(Below(1'000'000)) < percent * 10'000; }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  // An independent stream for the sub-task `key`.
  Rng Derive(uint64_t key) const { return Rng(Mix(state_ ^ Mix(key + 0x632BE59BD9B4E019ull))); }

  static uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDull;
    z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return z ^ (z >> 33);
  }

 private:
  uint64_t state_;
};

}  // namespace varlo::seed
