// Start-up time to "listening" and resident memory of the program with its window (Qt offscreen
// platform) beside the headless mode, in the same run: after start, after 100 requests and the peak.
// Usage: bench_gui_start_bench [path/to/kovrax] [runs]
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
#include <sstream>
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

// Sends one HTTP/1.1 GET to the loopback port and reads until the server closes the connection or
// the 5-second receive timeout makes recv fail. It returns true only when connect worked, the
// whole request went out and at least one byte came back.
bool Get(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL makes a send to a closed socket fail with an error instead of raising SIGPIPE,
  // which would end the bench.
  ok = ok && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  char buf[4096];
  size_t total = 0;
  ssize_t n;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
  close(fd);
  return ok && total > 0;
}

// Each figure stays -1 when the step that fills it did not run; the memory figures are in KiB.
struct Result {
  double startMs = -1;
  long rssStart = -1;
  long rssAfter = -1;
  long peakKiB = -1;
  int okRequests = 0;
};

// Starts one child on a free port and times from just before the spawn until the port accepts.
// With withRequests, it takes VmRSS half a second after listening, sends 100 GETs, waits again and
// reads VmRSS and VmHWM. It then stops the child, allowing up to 10 s.
Result RunOnce(const std::string& bin, bool gui, bool withRequests, const std::string& home) {
  Result r;
  const int port = bench::FreePort();
  std::vector<std::string> args = {bin};
  if (!gui) args.push_back("--headless");
  args.push_back(std::to_string(port));
  // The child gets only these variables, and every XDG directory points into the bench's temporary
  // home.
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home,
                                  "XDG_DATA_HOME=" + home + "/data", "PATH=/usr/bin:/bin"};
  // In window mode, QT_QPA_PLATFORM selects Qt's offscreen platform, and DISPLAY is set to a fixed
  // name.
  if (gui) {
    env.push_back("DISPLAY=:kovrax-bench");
    env.push_back("QT_QPA_PLATFORM=offscreen");
  }
  test::ProgramStart start;
  start.argv = args;
  start.env = env;
  start.err = test::Output::Null();
  start.stdinNull = false;
  // The clock starts before the child is constructed, so the spawn itself counts toward the
  // start-up time.
  const auto t0 = Clock::now();
  std::unique_ptr<test::ChildProcess> child;
  try {
    child = std::make_unique<test::ChildProcess>(start);
  } catch (const std::runtime_error&) {
    return r;
  }
  // Polls every 200 µs for up to 20 s. If the port never accepts, startMs stays -1 and the request
  // phase is skipped.
  if (child->WaitAccepts(port, std::chrono::seconds(20), std::chrono::microseconds(200)))
    r.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (withRequests && r.startMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.rssStart = child->StatusKiB("VmRSS");
    for (int i = 0; i < 100; ++i) r.okRequests += Get(port) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.rssAfter = child->StatusKiB("VmRSS");
    r.peakKiB = child->StatusKiB("VmHWM");
  }
  child->Stop(std::chrono::seconds(10));
  return r;
}

}  // namespace

// Takes the program path (default bench::TreeAgent()) and the number of timed starts per mode
// (default 7). All children share one temporary home.
int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : bench::TreeAgent();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/kovrax-bench-XXXXXX";
  const char* home = mkdtemp(tmpl);
  // Stops when mkdtemp fails or the program is not executable.
  if (!home || access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s\n", bin.c_str());
    return 1;
  }
  bench::PrintLoad("before");
  std::printf("program: %s, %d start-ups per mode (median), then 100 GET / requests\n", bin.c_str(), runs);
  std::printf("%-10s %12s %14s %16s %14s %12s\n", "mode", "start (ms)", "RSS start", "RSS after 100", "peak RSS",
              "requests");
  // The start target is in ms and the peak in KiB, so 40 * 1024 is 40 MiB.
  struct Target {
    double startMs;
    long peakKiB;
  };
  // Window: start and peak; headless: start, peak and the stretch peak.
  const Target window{300, 40 * 1024}, headless{50, 15 * 1024};
  const long headlessStretchKiB = 12 * 1024;
  // Window mode runs first, then headless. Each mode has `runs` start-only timings plus one more
  // run whose memory and request figures are printed.
  for (bool gui : {true, false}) {
    std::vector<double> starts;
    for (int i = 0; i < runs; ++i) {
      const Result r = RunOnce(bin, gui, false, home);
      if (r.startMs >= 0) starts.push_back(r.startMs);
    }
    // The memory row comes from this single extra start, not from a median.
    const Result m = RunOnce(bin, gui, true, home);
    const double start = kovrax::bench::Median(starts, -1);
    std::printf("%-10s %12.1f %10ld KiB %12ld KiB %10ld KiB %9d/100\n", gui ? "window" : "headless", start, m.rssStart,
                m.rssAfter, m.peakKiB, m.okRequests);
    // Both verdict conditions treat a -1 figure as missing the target.
    const Target& t = gui ? window : headless;
    std::printf("  targets: start under %.0f ms: %s; peak RSS under %ld MiB: %s", t.startMs,
                bench::Verdict(start >= 0 && start < t.startMs), t.peakKiB / 1024,
                bench::Verdict(m.peakKiB > 0 && m.peakKiB < t.peakKiB));
    if (!gui)
      std::printf(" (stretch under %ld MiB: %s)", headlessStretchKiB / 1024,
                  bench::Verdict(m.peakKiB > 0 && m.peakKiB < headlessStretchKiB));
    // For example, 14000 KiB before and 14250 KiB after prints +250 KiB; when the request phase
    // did not run, -1 minus -1 prints +0.
    std::printf("; no growth across the requests: %+ld KiB\n", m.rssAfter - m.rssStart);
  }
  bench::PrintLoad("after");
  // The path from mkdtemp is wrapped in single quotes for the shell.
  std::string cmd = std::string("rm -rf '") + home + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 0;
}
