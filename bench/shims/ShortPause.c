/* Preloaded into the agent by the soak benchmark only: the agent's one-second pause before each
 * ballot (a plain one-second nanosleep) becomes KOVRAX_BENCH_PAUSE_MS milliseconds (default 1), so
 * that a thousand ballots take minutes, not a quarter of an hour. Every other sleep is left as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static struct timespec Shortened(const struct timespec* asked) {
  struct timespec t = *asked;
  if (t.tv_sec == 1 && t.tv_nsec == 0) {
    const char* ms = getenv("KOVRAX_BENCH_PAUSE_MS");
    long pause = ms ? strtol(ms, NULL, 10) : 1;
    if (pause < 0 || pause > 1000) pause = 1;
    t.tv_sec = pause / 1000;
    t.tv_nsec = (pause % 1000) * 1000000L;
  }
  return t;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*real)(const struct timespec*, struct timespec*);
  if (!real) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  const struct timespec t = Shortened(req);
  return real(&t, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (!real)
    real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
  if (flags & TIMER_ABSTIME) return real(clock, flags, req, rem);
  const struct timespec t = Shortened(req);
  return real(clock, flags, &t, rem);
}
