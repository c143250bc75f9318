// Loopback driver for the gateway: latency percentiles of OPTIONS and GET / (the status page), one
// new connection per request, beside a minimal poll-based 204 responder in the same run; then the
// serving thread's processor time per request of each.
//
//   bench_gateway_bench [ROUNDS] [--free]   (default 10000 rounds, at most 30000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "gateway/ActiveXThreadUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every request leaves a connection in TIME_WAIT on the serving side: 30000 rounds stay well under
// the kernel's table of them (net.ipv4.tcp_max_tw_buckets).
constexpr int kMaxRounds = 30000;
constexpr int kWarmup = 200;
constexpr int kCpuRuns = 15;
constexpr int kCpuRequests = 150;

// The threads of this process, by id.
std::vector<int> Threads() {
  std::vector<int> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    ids.push_back(std::atoi(entry.path().filename().c_str()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The one thread that a start added.
int NewThread(const std::vector<int>& before) {
  for (int id : Threads())
    if (!std::binary_search(before.begin(), before.end(), id)) return id;
  return -1;
}

// Processor time of one thread of this process so far, in microseconds.
double ThreadCpuUs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1000.0;
}

class QuietSink : public kovrax::INotifySink {
 public:
  void Post(int, long long) override {}
  void PostText(std::string) override {}
  std::string VersionLine() override { return "KovraX V bench"; }
};

int ListenLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 5) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The baseline: one connection at a time, read the header, send 204, close.
class MinimalResponder {
 public:
  MinimalResponder() {
    std::mt19937 rng{std::random_device{}()};
    for (int i = 0; i < 50 && listen_ < 0; ++i) {
      port_ = std::uniform_int_distribution<int>(20000, 60000)(rng);
      listen_ = ListenLoopback(port_);
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MinimalResponder() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    close(listen_);
    close(wake_);
  }
  int port() const { return listen_ >= 0 ? port_ : -1; }

 private:
  void Serve() {
    static const char kReply[] =
        "HTTP/1.1 204 No Content\r\nAllow: GET, POST\r\nConnection: close\r\n"
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n";
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::string header;
      char buf[1024];
      while (header.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        header.append(buf, static_cast<size_t>(n));
      }
      ssize_t ignored = send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      (void)ignored;
      shutdown(c, SHUT_RDWR);
      close(c);
    }
  }
  int port_ = 0;
  int listen_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// One request on a new connection; its latency in microseconds, or -1 on failure.
double OneRequest(int port, const std::string& request) {
  auto start = Clock::now();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  size_t total = 0;
  char buf[4096];
  while (ok) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      ok = false;
      break;
    }
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(s);
  if (!ok || total == 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int failures = 0;
};

Figures FiguresOf(std::vector<double> us, int failures) {
  Figures f;
  f.failures = failures;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.max = us.back();
  return f;
}

struct Series {
  Series(const char* n, int p, std::string r, int thread)
      : name(n), port(p), request(std::move(r)), serverThread(thread) {}
  const char* name;
  int port;
  std::string request;
  int serverThread;
  std::vector<double> all;  // every latency, in us
  int failures = 0;

  void Once() {
    const double us = OneRequest(port, request);
    if (us < 0) {
      ++failures;
      return;
    }
    all.push_back(us);
  }
  // The serving thread's processor time per request, requests of this series alone: the median of
  // short runs, as a busy machine disturbs some of them.
  double CpuPerRequestUs() const {
    std::vector<double> runs;
    for (int r = 0; r < kCpuRuns; ++r) {
      const double before = ThreadCpuUs(serverThread);
      for (int i = 0; i < kCpuRequests; ++i) OneRequest(port, request);
      runs.push_back((ThreadCpuUs(serverThread) - before) / kCpuRequests);
    }
    return kovrax::bench::Median(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10000;
  bool pin = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--free") == 0)
      pin = false;
    else
      rounds = std::clamp(std::atoi(argv[i]), 100, kMaxRounds);
  }
  // Client and servers take turns on one core, at a real-time priority where allowed: on a machine
  // shared with other work the tail is then the code's own, and two runs are comparable. The
  // threads started later inherit both.
  const int core = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  bool realtime = false;
  if (pin) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) pin = false;
    const sched_param priority{10};
    realtime = pin && sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
  }
  QuietSink sink;
  kovrax::TSettings settings =
      kovrax::TSettings::Defaults("-" + std::to_string(20000 + std::random_device{}() % 40000));
  kovrax::TServices services;
  services.Notify = &sink;
  std::vector<int> threads = Threads();
  auto gateway = std::make_unique<kovrax::TActiveXThread>(settings, services);
  const int gatewayThread = NewThread(threads);
  int gatewayPort = gateway->WaitListening(std::chrono::seconds(10));
  threads = Threads();
  MinimalResponder baseline;
  const int baselineThread = NewThread(threads);
  if (gatewayPort <= 0 || baseline.port() <= 0) {
    std::fprintf(stderr, "could not start the servers\n");
    return 1;
  }
  const std::string options = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://ballot.test\r\n\r\n";
  const std::string status = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  Series series[] = {{"minimal 204 responder", baseline.port(), options, baselineThread},
                     {"gateway OPTIONS", gatewayPort, options, gatewayThread},
                     {"gateway GET /", gatewayPort, status, gatewayThread}};
  kovrax::bench::PrintLoad("before");
  if (pin)
    std::printf("all threads on core %d%s (--free: ordinary threads wherever the scheduler puts them)\n", core,
                realtime ? " at real-time priority (SCHED_FIFO 10)" : ", ordinary priority (no real-time allowed)");
  else
    std::printf("ordinary threads wherever the scheduler puts them\n");
  for (Series& s : series)
    for (int i = 0; i < kWarmup; ++i) OneRequest(s.port, s.request);
  // One request of each series in turn, so that a busy machine weighs on all of them alike.
  for (int round = 0; round < rounds; ++round)
    for (Series& s : series) s.Once();
  Series& base = series[0];
  const Figures baseAll = FiguresOf(base.all, base.failures);
  std::printf("a new connection per request; %d rounds of one request per series in turn\n", rounds);
  std::printf("%-22s %8s %8s %9s %8s  %8s %8s\n", "latency (us)", "p50", "p99", "max", "failures", "p50/base",
              "p99/base");
  double getRatio = 0;
  for (Series& s : series) {
    const Figures f = FiguresOf(s.all, s.failures);
    std::printf("%-22s %8.1f %8.1f %9.1f %8d  %8.2f %8.2f\n", s.name, f.p50, f.p99, f.max, f.failures,
                f.p50 / baseAll.p50, f.p99 / baseAll.p99);
    if (&s == &series[2]) getRatio = f.p99 / baseAll.p99;
  }
  std::printf("target: GET / p99 within 1.3x of the minimal responder's: %.2fx, %s\n", getRatio,
              kovrax::bench::Verdict(getRatio > 0 && getRatio <= 1.3 && series[2].failures == 0));
  std::printf("serving thread's processor time per request (median of %d runs of %d requests of one kind):\n", kCpuRuns,
              kCpuRequests);
  const double baseCpu = series[0].CpuPerRequestUs();
  for (Series& s : series) {
    const double cpu = &s == &series[0] ? baseCpu : s.CpuPerRequestUs();
    std::printf("  %-22s %7.1f us   %.2fx the responder's\n", s.name, cpu, cpu / baseCpu);
  }
  kovrax::bench::PrintLoad("after");
  gateway->Stop();
  return 0;
}
