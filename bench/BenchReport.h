// What every benchmark prints beside its figures: the machine's load, which wall times scale with,
// and whether a target was met.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// True once something listens on the loopback port: a connection, not a look at /proc/net/tcp,
// whose size grows with every closed connection the other benchmarks left in TIME_WAIT.
inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace kovrax::bench
