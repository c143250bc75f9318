// Start to listening of `kovrax --headless PORT` beside the start of a trivial program (/bin/true)
// in the same run, each the median of N starts (elapsed, CPU, and the agent's time waiting for a
// CPU, which a loaded machine adds), then the agent's peak resident memory after start and whether
// any Qt library is mapped. One start with the window follows for comparison: on the
// display of the environment when there is one (e.g. under xvfb-run), else on Qt's offscreen
// platform. Usage: bench_headless_start_bench [path/to/kovrax] [runs]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchReport.h"

namespace bench = kovrax::bench;

namespace {

using Clock = std::chrono::steady_clock;

// Distinct files mapped whose name contains `part`.
int MappedFiles(pid_t pid, const std::string& part) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> seen;
  for (std::string line; std::getline(f, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(part) != std::string::npos && std::find(seen.begin(), seen.end(), path) == seen.end())
      seen.push_back(path);
  }
  return static_cast<int>(seen.size());
}

// CPU time and time waiting for a CPU, summed over the process's threads now (ms): under load the
// second says how much of a start was the machine's, not the program's.
struct Cpu {
  double runMs = 0, waitMs = 0;
};
Cpu ProcessCpu(pid_t pid) {
  Cpu c;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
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

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Start {
  double ms = -1;  // start to listening, -1 when it did not listen within 20 s
  Cpu cpu;         // until then
  long hwmKiB = -1, rssKiB = -1, anonKiB = -1, fileKiB = -1;
  int qtLibraries = -1, sharedObjects = -1;
};

// One start; with `measureMemory`, the memory figures half a second after it listens.
Start StartOnce(const std::string& bin, const std::vector<std::string>& extraArgs, const std::vector<std::string>& env,
                bool measureMemory) {
  Start s;
  const int port = bench::FreePort();
  std::vector<std::string> args{bin};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back(std::to_string(port));
  const auto t0 = Clock::now();
  const pid_t pid = Spawn(args, env);
  if (pid < 0) return s;
  const auto deadline = t0 + std::chrono::seconds(20);
  bool up = false;
  while (!(up = bench::Accepts(port)) && Clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (up) {
    s.ms = Ms(Clock::now() - t0);
    s.cpu = ProcessCpu(pid);
  }
  if (up && measureMemory) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.hwmKiB = bench::StatusKiB(pid, "VmHWM");
    s.rssKiB = bench::StatusKiB(pid, "VmRSS");
    s.anonKiB = bench::StatusKiB(pid, "RssAnon");
    s.fileKiB = bench::StatusKiB(pid, "RssFile");
    s.qtLibraries = MappedFiles(pid, "/libQt6");
    s.sharedObjects = MappedFiles(pid, ".so");
  }
  Stop(pid);
  return s;
}

// Start of /bin/true to its end, and its CPU time.
Start TrivialStart() {
  Start s;
  const auto t0 = Clock::now();
  const pid_t pid = Spawn({"/bin/true"}, {});
  if (pid < 0) return s;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  s.ms = Ms(Clock::now() - t0);
  s.cpu.runMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return s;
}

void PrintMemory(const char* mode, const Start& s) {
  std::printf("%-9s peak RSS %6.1f MiB (now %.1f MiB: %.1f anonymous, %.1f files), %d shared objects, %d Qt\n", mode,
              s.hwmKiB / 1024.0, s.rssKiB / 1024.0, s.anonKiB / 1024.0, s.fileKiB / 1024.0, s.sharedObjects,
              s.qtLibraries);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : bench::TreeAgent();
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 21);
  char tmpl[] = "/tmp/kovrax-start-bench-XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (!home || access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s\n", bin.c_str());
    return 1;
  }
  const std::string h = home;
  const std::vector<std::string> env = {"HOME=" + h,
                                        "XDG_CONFIG_HOME=" + h + "/config",
                                        "XDG_DATA_HOME=" + h + "/data",
                                        "XDG_STATE_HOME=" + h + "/state",
                                        "XDG_RUNTIME_DIR=" + h,
                                        "PATH=/usr/bin:/bin"};
  std::printf("program: %s\n", bin.c_str());
  bench::PrintLoad("before");

  // The first start installs the authorities into the fresh user stores: not counted.
  StartOnce(bin, {"--headless"}, env, false);
  std::vector<double> trivial, trivialCpu, agent, agentCpu, agentWait;
  for (int i = 0; i < runs; ++i) {
    const Start t = TrivialStart();
    trivial.push_back(t.ms);
    trivialCpu.push_back(t.cpu.runMs);
    const Start s = StartOnce(bin, {"--headless"}, env, false);
    if (s.ms < 0) continue;
    agent.push_back(s.ms);
    agentCpu.push_back(s.cpu.runMs);
    agentWait.push_back(s.cpu.waitMs);
  }
  std::printf("medians of %d starts      %10s %10s %16s\n", runs, "elapsed", "CPU", "waiting for CPU");
  std::printf("/bin/true                  %7.2f ms %7.2f ms\n", kovrax::bench::Median(trivial, -1),
              kovrax::bench::Median(trivialCpu, -1));
  std::printf("kovrax --headless, listens %7.2f ms %7.2f ms %13.2f ms   (%zu of %d listened)\n",
              kovrax::bench::Median(agent, -1), kovrax::bench::Median(agentCpu, -1),
              kovrax::bench::Median(agentWait, -1), agent.size(), runs);
  PrintMemory("headless", StartOnce(bin, {"--headless"}, env, true));

  std::vector<std::string> windowEnv = env;
  const char* display = std::getenv("DISPLAY");
  const char* xauthority = std::getenv("XAUTHORITY");
  if (display) {
    windowEnv.push_back(std::string("DISPLAY=") + display);
    if (xauthority) windowEnv.push_back(std::string("XAUTHORITY=") + xauthority);
  } else {
    windowEnv.push_back("DISPLAY=:kovrax-bench");
    windowEnv.push_back("QT_QPA_PLATFORM=offscreen");
  }
  const Start w = StartOnce(bin, {}, windowEnv, true);
  std::printf("window (%s): start to listening %.1f ms, CPU %.1f ms\n", display ? display : "offscreen", w.ms,
              w.cpu.runMs);
  PrintMemory("window", w);
  std::printf("targets: headless start under 50 ms and peak RSS under 15 MiB, no Qt; window peak RSS under 40 MiB\n");
  bench::PrintLoad("after");
  const std::string cmd = "rm -rf '" + h + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
  return 0;
}
