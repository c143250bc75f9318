// One ballot submission through the headless agent (SoftHSM2 RSA-2048 key, TLS to the local
// ballot server double, receipt check, redirect) against a command-line pipeline doing the same
// work: openssl cms -sign with a receipt request, curl POST over TLS, openssl cms -verify_receipt.
// The main figure is processor time per accepted ballot, warm-up rounds left out, the two sides
// taking turns round by round; wall times are shown too (the agent's from the POST's first byte to the 302; its
// pause before sending is set to none).
//
//   bench_submission_bench [ROUNDS]   (default 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/ChildProcess.h"
#include "support/TestPki.h"

using namespace kovrax::test;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Rounds that fill caches (program pages, the agent's trust material and token) and do not count.
constexpr int kWarmupRounds = 1;

std::string AgentBinary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "Client" / "kovrax").string();
}

// The POST, and the time until the 302's header is complete (the connection closes later, after
// the TLS teardown towards the ballot server).
double TimeToRedirect(int port, const std::string& request, std::string& reply) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  reply.clear();
  double ms = -1;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    auto start = std::chrono::steady_clock::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
        if (ms < 0 && reply.find("\r\n\r\n") != std::string::npos)
          ms = Ms(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
  if (fd >= 0) close(fd);
  return ms;
}

// Processor time (user + system) of a process so far, in ms: the sum over its threads, to the
// nanosecond. Threads that ended in between are missing: ThreadCount tells.
double ProcessCpuMs(pid_t pid) { return ThreadCpu(pid).runMs; }

// The same from the kernel's whole-process counters (threads that ended included), in clock
// ticks of 10 ms: a check on the figure above over many rounds.
double ProcessCpuTicksMs(pid_t pid) { return std::max(0.0, StatCpuMs(pid)); }

// CPU time of the children waited for so far (the pipeline's tools), in ms.
double ChildrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Per-round figures of one side, the warm-up rounds left out.
struct Rounds {
  std::vector<double> wallMs;
  std::vector<double> cpuMs;
};

// One ballot; false when it did not end in the redirect to OkURL. Kept in out unless warm-up.
bool AgentRound(AgentProcess& agent, const std::string& post, const std::string& okUrl, bool keep, Rounds& out) {
  const double cpuBefore = ProcessCpuMs(agent.Pid());
  std::string reply;
  const double took = TimeToRedirect(agent.Port(), post, reply);
  if (reply.rfind("HTTP/1.1 302\r\nLocation: " + okUrl, 0) != 0) {
    std::fprintf(stderr, "agent submission failed:\n%s\n%s\n", reply.c_str(), agent.Log().c_str());
    return false;
  }
  if (keep) {
    out.wallMs.push_back(took);
    out.cpuMs.push_back(ProcessCpuMs(agent.Pid()) - cpuBefore);
  }
  return true;
}

// The resident memory of a process split into its own (anonymous) pages and the mapped files
// (the program and its shared libraries), in KiB.
void ResidentSplit(int pid, long& anonKiB, long& fileKiB) {
  anonKiB = StatusKiB(pid, "RssAnon");
  fileKiB = StatusKiB(pid, "RssFile");
}

// Runs one tool without a shell, its output into log; true when it exited with 0.
bool RunTool(const std::vector<std::string>& args, const std::string& log) {
  ProgramStart start;
  start.argv = args;
  start.out = start.err = Output::File(log, false);
  start.stdinNull = false;
  try {
    return RunProgram(start) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The same work with command-line tools: sign with a receipt request, POST, verify the receipt.
class Pipeline {
 public:
  Pipeline(const AgentWorld& world, const std::string& body, const std::string& site) {
    WriteFile(dir / "content.txt", body + "&Kovra-Streznik=x&Kovra-Profil=3016");
    WriteFile(dir / "voter.pem", ToPem(world.voterCert.get()));
    WriteFile(dir / "voter.key", KeyToPem(world.voterKey.get()));
    sign = {"openssl",
            "cms",
            "-sign",
            "-binary",
            "-nodetach",
            "-md",
            "sha256",
            "-nosmimecap",
            "-in",
            dir / "content.txt",
            "-signer",
            dir / "voter.pem",
            "-inkey",
            dir / "voter.key",
            "-receipt_request_all",
            "-receipt_request_to",
            "3016",
            "-outform",
            "DER",
            "-out",
            dir / "ballot.der"};
    send = {"curl",
            "-sf",
            "--cacert",
            world.ServerCaPem(),
            "-H",
            "User-Agent:",
            "-H",
            "Accept:",
            "-H",
            "Content-Type:",
            "-H",
            "Expect:",
            "-H",
            "Kovra-Profil: 3016",
            "--data-binary",
            "@" + (dir / "ballot.der"),
            "-o",
            dir / "receipt.der",
            site + "/glasuj"};
    verify = {"openssl", "cms", "-verify_receipt", dir / "receipt.der", "-rctform", "DER", "-in", dir / "ballot.der",
              "-inform", "DER", "-CAfile",         world.ServerCaPem()};
    log = dir / "tool.log";
  }

  // One round; processor time of the tools (the children waited for), kept in out unless
  // warm-up; false when a step failed.
  bool Round(bool keep, Rounds& out) {
    const double cpuBefore = ChildrenCpuMs();
    auto start = std::chrono::steady_clock::now();
    for (const auto* step : {&sign, &send, &verify}) {
      if (!RunTool(*step, log)) {
        std::fprintf(stderr, "pipeline step failed: %s\n%s\n", (*step)[0].c_str(), ReadFile(log).c_str());
        return false;
      }
    }
    if (keep) {
      out.wallMs.push_back(Ms(std::chrono::steady_clock::now() - start).count());
      out.cpuMs.push_back(ChildrenCpuMs() - cpuBefore);
    }
    return true;
  }

 private:
  TempDir dir{"kovrax-bench"};
  std::vector<std::string> sign, send, verify;
  std::string log;
};

double Sum(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  AgentProcess agent(world, AgentBinary(), "localhost:" + std::to_string(server.Port()));

  const std::string body = "kandidat=3&ime=Janez+Novak";
  const std::string post =
      BallotPost({{"Server", site + "/glasuj"}, {"OkURL", site + "/ok"}, {"ErrUrl", site + "/err"}}, body);
  kovrax::bench::PrintLoad("before");
  Rounds agentRounds, pipeRounds;
  Pipeline pipeline(world, body, site);
  // One of each in turn, so that a machine that slows down or speeds up weighs on both alike.
  double agentTicksMs = 0;
  for (int i = 0; i < kWarmupRounds + rounds; ++i) {
    const bool keep = i >= kWarmupRounds;
    const double ticks = ProcessCpuTicksMs(agent.Pid());
    if (!AgentRound(agent, post, site + "/ok", keep, agentRounds)) return 1;
    if (keep) agentTicksMs += ProcessCpuTicksMs(agent.Pid()) - ticks;
    if (!pipeline.Round(keep, pipeRounds)) return 1;
  }
  const long rssKiB = agent.PeakRssKiB();
  long anonKiB = 0, fileKiB = 0;
  ResidentSplit(agent.Pid(), anonKiB, fileKiB);
  for (const SeenRequest& r : server.Requests())
    if (!r.problem.empty()) std::fprintf(stderr, "server double: %s\n", r.problem.c_str());

  const double agentCpu = Sum(agentRounds.cpuMs) / rounds;
  const double pipeCpu = Sum(pipeRounds.cpuMs) / rounds;
  const double ratio = agentCpu > 0 ? pipeCpu / agentCpu : 0;
  std::printf(
      "%d accepted ballots each after %d warm-up, SoftHSM2 RSA-2048, TLS to the ballot server double (not "
      "counted), receipt checked\n",
      rounds, kWarmupRounds);
  std::printf("processor time per ballot         mean      median\n");
  std::printf("  agent                      %8.2f ms %8.2f ms   (kernel tick counters: %.1f ms)\n", agentCpu,
              kovrax::bench::Median(agentRounds.cpuMs), agentTicksMs / rounds);
  std::printf(
      "  command-line pipeline      %8.2f ms %8.2f ms   (openssl cms -sign, curl, openssl cms -verify_receipt)\n",
      pipeCpu, kovrax::bench::Median(pipeRounds.cpuMs));
  const double agentMedian = kovrax::bench::Median(agentRounds.cpuMs);
  const double medianRatio = agentMedian > 0 ? kovrax::bench::Median(pipeRounds.cpuMs) / agentMedian : 0;
  std::printf("  pipeline / agent           %8.1fx %8.1fx      target >= 8x: %s\n", ratio, medianRatio,
              kovrax::bench::Verdict(ratio >= 8));
  std::printf("  agent                      %8.2f ms                target < 3 ms: %s\n", agentCpu,
              kovrax::bench::Verdict(agentCpu < 3));
  std::printf("wall time per ballot (median): agent %.2f ms (POST to 302, no pause before sending), pipeline %.2f ms\n",
              kovrax::bench::Median(agentRounds.wallMs), kovrax::bench::Median(pipeRounds.wallMs));
  std::printf("agent peak resident memory: %.1f MiB   target < 15 MiB: %s, stretch < 12 MiB: %s\n", rssKiB / 1024.0,
              kovrax::bench::Verdict(rssKiB > 0 && rssKiB < 15 * 1024), kovrax::bench::Verdict(rssKiB > 0 && rssKiB < 12 * 1024));
  std::printf("  after the run: %.1f MiB own (anonymous), %.1f MiB mapped program and libraries\n", anonKiB / 1024.0,
              fileKiB / 1024.0);
  kovrax::bench::PrintLoad("after");
  return agent.Stop() == 0 ? 0 : 1;
}
