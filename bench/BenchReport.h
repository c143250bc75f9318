// What every benchmark prints beside its figures: the machine's load, which wall times scale with,
// and whether a target was met.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kovrax::bench {

inline void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("load average %s: %.2f %.2f %.2f (1, 5, 15 min) on %ld cores\n", when, load[0], load[1], load[2],
              sysconf(_SC_NPROCESSORS_ONLN));
}

inline const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace kovrax::bench
