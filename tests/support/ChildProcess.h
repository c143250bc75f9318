// The one way tests and benchmarks start a program: argv, environment, working folder and where
// its output goes; bounded waits for a line, for its end or for a port; signals; the figures the
// kernel keeps of it under /proc. A child still running when the object goes is killed and reaped.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovrax::test {

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { Ours, Null, Pipe, File };
  Kind kind = Kind::Ours;
  std::string path;    // File
  bool append = true;  // File: appended to, else emptied first

  static Output Ours() { return {}; }
  static Output Null() { return {Kind::Null, {}, true}; }
  // Read by WaitForLine and Text; stdout and stderr may share it.
  static Output Pipe() { return {Kind::Pipe, {}, true}; }
  static Output File(const std::string& path, bool append = true) { return {Kind::File, path, append}; }
};

struct ProgramStart {
  std::vector<std::string> argv;  // argv[0]: a path, or a bare name looked up in PATH
  // The whole environment; none: ours.
  std::optional<std::vector<std::string>> env;
  std::string workDir;  // empty: ours
  Output out, err;      // the same File for both: one file, in order
  bool stdinNull = true;
  // A session of its own: no controlling terminal, so nothing can prompt on one.
  bool newSession = false;
};

// A figure of a "Name:   1234 kB" line of /proc/<pid>/status, -1 when there is none (the process
// is gone, or the kernel does not keep it): a missing figure never reads as a measurement.
long StatusKiB(pid_t pid, const std::string& name);
// CPU time and time waiting for a CPU summed over the threads now (schedstat), in ms.
struct CpuTimes {
  double runMs = 0, waitMs = 0;
};
CpuTimes ThreadCpu(pid_t pid);
// User plus system time from /proc/<pid>/stat, in ms (clock-tick resolution).
double StatCpuMs(pid_t pid);
// Open descriptors, and how many of them are sockets; -1 when unreadable.
int OpenFds(pid_t pid, int* sockets = nullptr);
int Threads(pid_t pid);
// The files mapped now, each once.
std::vector<std::string> MappedFiles(pid_t pid);
// The set of signals with a handler in place (SigCgt), bit n-1 for signal n.
unsigned long long CaughtSignals(pid_t pid);

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const ProgramStart& start);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Not ended yet; looks without reaping, so that the exit status stays to be collected.
  bool Running() const;
  bool Signal(int sig) const;
  // Its exit code, or 128 + the signal that ended it; -1 when it has not ended within the limit.
  int WaitExit(std::chrono::milliseconds limit);
  // sig, then up to limit for it to end, then SIGKILL: the status as WaitExit gives it, -1 when it
  // had to be killed. Once reaped, the same status again.
  int Stop(std::chrono::milliseconds limit, int sig = SIGTERM);
  // The user plus system time of the reaped child, in ms; -1 before it is reaped.
  double ReapedCpuMs() const { return reapedCpuMs_; }

  // The first line not seen before that starts with prefix (or contains it, with anywhere), from
  // the pipe or the output file; empty when the time is up or the output ended first.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit, bool anywhere = false);
  // Everything the output held so far: the pipe's (drained to its end once the child ended) or the file's.
  std::string Text();
  // True once something accepts on 127.0.0.1:port, tried every interval; false when the child
  // ended or the time is up.
  bool WaitAccepts(int port, std::chrono::milliseconds limit,
                   std::chrono::microseconds interval = std::chrono::milliseconds(20));

  long StatusKiB(const std::string& name) const { return test::StatusKiB(pid_, name); }
  std::vector<std::string> MappedFiles() const { return test::MappedFiles(pid_); }

 private:
  bool Reap(int options);
  // Moves what the pipe holds into text_, waiting at most wait; false at the end of the output.
  bool Drain(std::chrono::milliseconds wait);
  std::string Current();

  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string file_;
  std::string text_;
  size_t seen_ = 0;  // of Current(): what WaitForLine has looked at
  int status_ = -2;  // -2: not reaped
  double reapedCpuMs_ = -1;
};

// Runs a short tool to its end within limit (then kills it): its exit status as WaitExit gives it.
int RunProgram(const ProgramStart& start, std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace kovrax::test
