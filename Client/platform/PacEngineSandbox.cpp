#include "platform/PacEngineSandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/SslOwners.h"

namespace kovrax {

namespace {

void ReleaseFilter(scmp_filter_ctx filter) { seccomp_release(filter); }
using FilterPtr = std::unique_ptr<void, FreeWith<ReleaseFilter>>;

// Bytes mapped now (the first field of statm, in pages); 0 when unknown.
size_t MappedBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// TZ names the zone (the program sets it): the zone is read here, once, while files can still be
// read; every later conversion uses it without looking at the file again.
void LoadTimeZone() {
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
}

bool CloseAllBut0() {
  if (close_range(1, ~0U, 0) == 0) return true;
  // Kernels before 5.9: whatever /proc lists.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  const int own = dirfd(dir);
  int open[1024];
  size_t count = 0;
  bool more = true;
  while (more) {
    more = false;
    count = 0;
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 0 && fd != own && count < sizeof open / sizeof open[0]) open[count++] = fd;
    }
    for (size_t i = 0; i < count; ++i) close(open[i]);
    more = count == sizeof open / sizeof open[0];
  }
  closedir(dir);
  return true;
}

// Lowers a limit to soft (and its hard limit to hard); limits already lower stay as they are.
bool Limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0) return false;
  if (r.rlim_max == RLIM_INFINITY || r.rlim_max > hard) r.rlim_max = hard;
  r.rlim_cur = soft < r.rlim_max ? soft : r.rlim_max;
  return setrlimit(resource, &r) == 0;
}

bool LoadFilter() {
  FilterPtr filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!filter) return false;
  void* f = filter.get();
  bool ok = true;
  auto allow = [&](int call) { ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, call, 0) == 0; };
  // The channel is descriptor 0 and the only one.
  ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
  ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
  // The allocator; the engine interprets and never needs executable memory.
  ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) allow(call);
  // Clocks for the date functions (normally answered without a system call), locks, the
  // allocator's randomness, the end.
  for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(futex),
                   SCMP_SYS(getrandom), SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    allow(call);
  }
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer looks at the signal stack whenever the engine unwinds by longjmp.
  allow(SCMP_SYS(sigaltstack));
#endif
  return ok && seccomp_load(f) == 0;
}

}  // namespace

bool EnterPacConfinement(int& channel, const PacConfinement& limits) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != limits.parent) return false;
  const size_t mapped = MappedBytes();
  if (mapped == 0) return false;
  LoadTimeZone();

  if (channel != 0) {
    if (dup2(channel, 0) != 0) return false;
    channel = 0;
  }
  if (!CloseAllBut0()) return false;

  // Past the processor time the kernel ends the process with SIGXCPU, a second later with SIGKILL.
  if (signal(SIGXCPU, SIG_DFL) == SIG_ERR) return false;
  // The limit counts from the start of the process: what it used before (a download) is added.
  rusage used{};
  if (getrusage(RUSAGE_SELF, &used) != 0) return false;
  const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec);
  const rlim_t cpu = static_cast<rlim_t>(limits.cpuSeconds > 0 ? limits.cpuSeconds : 1) + spent;
  const rlim_t space = static_cast<rlim_t>(mapped + limits.addressSpaceExtra);
  if (!Limit(RLIMIT_CPU, cpu, cpu + 1) || !Limit(RLIMIT_AS, space, space) || !Limit(RLIMIT_NOFILE, 1, 1) ||
      !Limit(RLIMIT_CORE, 0, 0) || !Limit(RLIMIT_FSIZE, 0, 0)) {
    return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return LoadFilter();
}

}  // namespace kovrax
