/*
 * Ends this user's other running copies of the program. RunningCopies walks /proc and keeps each
 * process of the same user whose program file's base name is kovrax, in any case, holding each one
 * by a pidfd. TerminateRunningCopies sends SIGTERM through those descriptors, waits up to the
 * grace time, then sends SIGKILL to any copy still alive and waits up to two more seconds. It then
 * closes every descriptor. Because each signal goes through the held descriptor and not the
 * number, a process whose number was reused after it ended is never hit.
 */
#include "app/TerminateSwitch.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/Text.h"

namespace kovrax {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// A pidfd turns readable once its process has ended; the zero timeout makes this a check, not a
// wait.
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// readlink of /proc/<pid>/exe appends " (deleted)" once the file has been removed or replaced, so
// "/usr/bin/kovrax (deleted)" still yields "kovrax".
std::string BaseName(std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The base name of the process's program file; its command name when the link is unreadable.
std::string ProgramName(const std::string& dir) {
  char buf[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) return BaseName(std::string(buf, static_cast<size_t>(n)));
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

struct Target {
  pid_t pid;
  int pidfd;
};

// Waits until every target has ended or the time is up.
void WaitForEnd(const std::vector<Target>& targets, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> open;
    for (const auto& t : targets)
      if (!Ended(t.pidfd)) open.push_back({t.pidfd, POLLIN, 0});
    if (open.empty()) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Each round sleeps at most 100 ms and then rebuilds the set of open targets; with 250 ms left
    // it waits 100, then again.
    poll(open.data(), open.size(), static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

// The other processes of this user whose program file is named kovrax, each held open.
std::vector<Target> RunningCopies() {
  const uid_t uid = getuid();
  const pid_t self = getpid();
  std::vector<Target> targets;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      // Entries such as "self" do not parse as a decimal and are skipped, along with anything
      // above INT_MAX.
      const std::optional<unsigned long long> number = text::ParseDecimal(e->d_name, INT_MAX);
      if (!number) continue;  // not a process
      const pid_t pid = static_cast<pid_t>(*number);
      if (pid <= 0 || pid == self) continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      struct stat st {};
      // The owner of a /proc/<pid> directory is the process's user, so this keeps only processes
      // of the caller's user.
      if (stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
      // Hold the process first, then look at it: a reused identifier cannot slip in between.
      const int pidfd = PidfdOpen(pid);
      if (pidfd < 0) continue;
      if (!text::EqualsNoCase(ProgramName(dir).c_str(), "kovrax") || Ended(pidfd)) {
        close(pidfd);
        continue;
      }
      targets.push_back({pid, pidfd});
    }
    closedir(proc);
  }
  return targets;
}

}  // namespace

int TerminateRunningCopies(std::chrono::milliseconds grace) {
  const std::vector<Target> targets = RunningCopies();
  // The results are not checked: a copy that ended meanwhile is caught by the Ended checks below.
  for (const auto& t : targets) PidfdSignal(t.pidfd, SIGTERM);
  WaitForEnd(targets, grace);
  bool killed = false;
  for (const auto& t : targets) {
    if (!Ended(t.pidfd)) {
      PidfdSignal(t.pidfd, SIGKILL);
      killed = true;
    }
  }
  // The second wait happens only when SIGKILL was sent, so a run where every copy obeyed SIGTERM
  // never waits the extra two seconds.
  if (killed) WaitForEnd(targets, std::chrono::milliseconds(2000));
  for (const auto& t : targets) close(t.pidfd);
  // Counts every copy found, including those that ended on SIGTERM or were already ending.
  return static_cast<int>(targets.size());
}

int RunTerminate() {
  // Exits with status 0 whether or not any copy was found.
  TerminateRunningCopies();
  return 0;
}

}  // namespace kovrax
