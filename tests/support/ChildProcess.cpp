#include "support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/Loopback.h"

extern char** environ;

namespace kovrax::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Proc(pid_t pid, const std::string& part) { return "/proc/" + std::to_string(pid) + "/" + part; }

std::chrono::milliseconds Left(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// Sets fd of the child as out says; pipeWrite is the pipe's end when out is a Pipe.
void Direct(posix_spawn_file_actions_t& actions, int fd, const Output& out, int pipeWrite) {
  switch (out.kind) {
    case Output::Kind::Ours:
      break;
    case Output::Kind::Null:
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Kind::Pipe:
      posix_spawn_file_actions_adddup2(&actions, pipeWrite, fd);
      break;
    case Output::Kind::File:
      posix_spawn_file_actions_addopen(&actions, fd, out.path.c_str(),
                                       O_WRONLY | O_CREAT | (out.append ? O_APPEND : O_TRUNC), 0600);
      break;
  }
}

}  // namespace

long StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream in(Proc(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

CpuTimes ThreadCpu(pid_t pid) {
  CpuTimes c;
  const std::string tasks = Proc(pid, "task");
  DIR* d = opendir(tasks.c_str());
  if (!d) return c;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
    double run = 0, wait = 0;
    if (f >> run >> wait) {
      c.runMs += run / 1e6;
      c.waitMs += wait / 1e6;
    }
  }
  closedir(d);
  return c;
}

double StatCpuMs(pid_t pid) {
  std::ifstream f(Proc(pid, "stat"));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: fields count from the last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int OpenFds(pid_t pid, int* sockets) {
  const std::string fds = Proc(pid, "fd");
  DIR* d = opendir(fds.c_str());
  if (!d) return -1;
  int n = 0, s = 0;
  char target[256];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    const ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++s;
  }
  closedir(d);
  if (sockets) *sockets = s;
  return n;
}

int Threads(pid_t pid) {
  const std::string tasks = Proc(pid, "task");
  DIR* d = opendir(tasks.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

std::vector<std::string> MappedFiles(pid_t pid) {
  std::ifstream maps(Proc(pid, "maps"));
  std::vector<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

unsigned long long CaughtSignals(pid_t pid) {
  std::ifstream f(Proc(pid, "status"));
  for (std::string line; std::getline(f, line);)
    if (line.rfind("SigCgt:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  return 0;
}

ChildProcess::ChildProcess(const ProgramStart& start) {
  if (start.argv.empty()) throw std::runtime_error("process: no program");
  std::vector<std::string> args = start.argv;
  std::vector<std::string> env = start.env.value_or(std::vector<std::string>());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  const bool piped = start.out.kind == Output::Kind::Pipe || start.err.kind == Output::Kind::Pipe;
  if (piped && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("process: no pipe");
  if (start.out.kind == Output::Kind::File) file_ = start.out.path;
  if (start.err.kind == Output::Kind::File && file_.empty()) file_ = start.err.path;
  if (!file_.empty() && start.out.kind == Output::Kind::File && !start.out.append) {
    // Emptied once here, so that a shared file is not emptied twice.
    std::ofstream(file_, std::ios::trunc).close();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (start.stdinNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Output out = start.out;
  if (out.kind == Output::Kind::File) out.append = true;
  Direct(actions, 1, out, fds[1]);
  if (start.err.kind == Output::Kind::File && start.out.kind == Output::Kind::File && start.err.path == start.out.path)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    Direct(actions, 2, start.err, fds[1]);
  if (!start.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (start.newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char** environment = start.env ? envp.data() : environ;
  const bool search = args[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environment)
                        : posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environment);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (piped) {
    close(fds[1]);
    pipe_ = fds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    if (pipe_ >= 0) close(pipe_);
    pipe_ = -1;
    throw std::runtime_error("process: cannot start " + args[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    Reap(0);
  }
  if (pipe_ >= 0) close(pipe_);
}

bool ChildProcess::Reap(int options) {
  if (status_ != -2) return true;
  int status = 0;
  rusage ru{};
  if (wait4(pid_, &status, options, &ru) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reapedCpuMs_ = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return true;
}

bool ChildProcess::Running() const {
  if (pid_ <= 0 || status_ != -2) return false;
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool ChildProcess::Signal(int sig) const { return pid_ > 0 && status_ == -2 && kill(pid_, sig) == 0; }

int ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Woken by the child's end itself, so that timed starts and runs are not rounded up to a poll.
  const int pidfd = status_ == -2 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
  while (!Reap(WNOHANG)) {
    if (Clock::now() >= until) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(Left(until).count() + 1, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status_ == -2 ? -1 : status_;
}

int ChildProcess::Stop(std::chrono::milliseconds limit, int sig) {
  if (pid_ <= 0) return -1;
  if (status_ != -2) return status_;
  kill(pid_, sig);
  if (WaitExit(limit) >= 0) return status_;
  kill(pid_, SIGKILL);
  Reap(0);
  status_ = -1;
  return status_;
}

bool ChildProcess::Drain(std::chrono::milliseconds wait) {
  if (pipe_ < 0) return false;
  pollfd p{pipe_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(pipe_, buf, sizeof buf);
  if (n <= 0) {
    close(pipe_);
    pipe_ = -1;
    return false;
  }
  text_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string ChildProcess::Current() {
  if (!file_.empty()) {
    std::ifstream in(file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  while (pipe_ >= 0) {
    pollfd p{pipe_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (!Drain(std::chrono::milliseconds(0))) break;
  }
  return text_;
}

std::string ChildProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds limit, bool anywhere) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const std::string text = Current();
    size_t nl;
    while ((nl = text.find('\n', seen_)) != std::string::npos) {
      const std::string line = text.substr(seen_, nl - seen_);
      seen_ = nl + 1;
      if (anywhere ? line.find(prefix) != std::string::npos : line.rfind(prefix, 0) == 0) return line;
    }
    if (Clock::now() >= until) return {};
    if (!file_.empty()) {
      // A file has no end to wait for: the child's end is the output's.
      if (!Running() && Current().size() == text.size()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(20, Left(until).count())));
    } else if (!Drain(Left(until))) {
      return {};
    }
  }
}

std::string ChildProcess::Text() {
  if (file_.empty() && !Running()) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Drain(Left(until)) && Clock::now() < until) {
    }
  }
  return Current();
}

bool ChildProcess::WaitAccepts(int port, std::chrono::milliseconds limit, std::chrono::microseconds interval) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const int fd = ConnectLoopback(port, std::chrono::milliseconds(500));
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!Running()) return false;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

int RunProgram(const ProgramStart& start, std::chrono::milliseconds limit) {
  ChildProcess child(start);
  const int status = child.WaitExit(limit);
  return status >= 0 ? status : child.Stop(std::chrono::milliseconds(0), SIGKILL);
}

}  // namespace kovrax::test
