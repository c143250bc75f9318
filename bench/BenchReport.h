// What every benchmark prints beside its figures: the machine's load, which wall times scale with,
// and whether a target was met.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kovrax::bench {

inline void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("load average %s: %.2f %.2f %.2f (1, 5, 15 min) on %ld cores\n", when, load[0], load[1], load[2],
              sysconf(_SC_NPROCESSORS_ONLN));
}

// The middle value (the upper one of an even count); ifEmpty for no values.
inline double Median(std::vector<double> v, double ifEmpty = 0) {
  if (v.empty()) return ifEmpty;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace kovrax::bench
