// A copy of the program started the way a user starts it: only the environment given (HOME and
// XDG_CONFIG_HOME in the test's folder, PATH, and the caller's extras), stderr on a pipe. It is
// killed at the end when it still runs.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace kovrax::test {

class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& args, const std::string& home,
                 const std::vector<std::string>& extraEnv = {}, const std::string& program = KOVRAX_BINARY) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore{"XDG_CONFIG_HOME=" + home, "HOME=" + home, "PATH=/usr/bin:/bin"};
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
  }
  ~StartedProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Reads stderr until a line that starts with prefix; the line, or empty after the time.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[1024];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Everything it wrote on stderr, once it has ended (call after WaitExit).
  std::string Stderr() {
    WaitForLine("\x01", std::chrono::seconds(10));  // no line starts so: reads to the end
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all + buffer_;
  }

  // The exit status, or -1 when the program did not end within the time.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // True once it accepts connections on 127.0.0.1:port; false when it ended or the time is up.
  bool WaitAccepts(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ConnectLoopback(port, std::chrono::milliseconds(500));
      if (fd >= 0) {
        close(fd);
        return true;
      }
      if (Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // True when it has ended; it stays to be reaped by WaitExit.
  bool Ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }

  // The files it has mapped now (/proc/<pid>/maps), each once.
  std::vector<std::string> MappedFiles() const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::vector<std::string> files;
    for (std::string line; std::getline(maps, line);) {
      const size_t slash = line.find('/');
      if (slash == std::string::npos) continue;
      const std::string file = line.substr(slash);
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    return files;
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace kovrax::test
