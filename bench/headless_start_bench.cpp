// Start to listening of `kovrax --headless PORT` beside the start of a trivial program (/bin/true)
// in the same run, each the median of N starts (elapsed, CPU, and the agent's time waiting for a
// CPU, which a loaded machine adds), then the agent's peak resident memory after start and whether
// any Qt library is mapped. One start with the window follows for comparison: on the
// display of the environment when there is one (e.g. under xvfb-run), else on Qt's offscreen
// platform. Usage: bench_headless_start_bench [path/to/kovrax] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchReport.h"
#include "support/ChildProcess.h"

namespace bench = kovrax::bench;
namespace test = kovrax::test;

namespace {

using Clock = std::chrono::steady_clock;

// Distinct files mapped whose name contains `part`.
int MappedFiles(pid_t pid, const std::string& part) {
  int n = 0;
  for (const std::string& path : test::MappedFiles(pid)) n += path.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// CPU time and time waiting for a CPU (ms): under load the second says how much of a start was
// the machine's, not the program's.
using Cpu = test::CpuTimes;

std::unique_ptr<test::ChildProcess> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  test::ProgramStart start;
  start.argv = args;
  start.env = env;
  start.out = start.err = test::Output::Null();
  start.stdinNull = false;
  try {
    return std::make_unique<test::ChildProcess>(start);
  } catch (const std::runtime_error&) {
    return nullptr;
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
  const auto child = Spawn(args, env);
  if (!child) return s;
  const pid_t pid = child->Pid();
  const bool up = child->WaitAccepts(port, std::chrono::seconds(20), std::chrono::microseconds(100));
  if (up) {
    s.ms = Ms(Clock::now() - t0);
    s.cpu = test::ThreadCpu(pid);
  }
  if (up && measureMemory) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.hwmKiB = test::StatusKiB(pid, "VmHWM");
    s.rssKiB = test::StatusKiB(pid, "VmRSS");
    s.anonKiB = test::StatusKiB(pid, "RssAnon");
    s.fileKiB = test::StatusKiB(pid, "RssFile");
    s.qtLibraries = MappedFiles(pid, "/libQt6");
    s.sharedObjects = MappedFiles(pid, ".so");
  }
  child->Stop(std::chrono::seconds(10));
  return s;
}

// Start of /bin/true to its end, and its CPU time.
Start TrivialStart() {
  Start s;
  const auto t0 = Clock::now();
  const auto child = Spawn({"/bin/true"}, {});
  if (!child) return s;
  child->WaitExit(std::chrono::seconds(10));
  s.ms = Ms(Clock::now() - t0);
  s.cpu.runMs = child->ReapedCpuMs();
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
