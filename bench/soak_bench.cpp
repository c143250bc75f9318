// Soak of one headless agent. First many accepted ballots in a row (SoftHSM2 RSA-2048, TLS to the
// ballot server double, receipt check): the agent's resident memory, open descriptors and threads
// after the first 100 and at the end, which must not grow. Then many mixed requests (ballots OK
// and refused; downloads with and without an origin; the status page; malformed and cut-off
// requests; clients that connect and say nothing): resident memory after 100 and at the end.
// In the sanitizer build it also reports what LeakSanitizer found when the agent stopped. Exit
// status 1 when the agent died, stopped uncleanly, leaked or answered unexpectedly.
//
// The agent pauses one second before sending each ballot; here its setting SendPause shortens that
// pause to KOVRAX_BENCH_PAUSE_MS (1 ms).
//
//   bench_soak_bench [REQUESTS] [BALLOTS]   (default 1000 and 1000)
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/Loopback.h"

using namespace kovrax::test;

namespace {

std::string AgentBinary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "Client" / "kovrax").string();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a leak of descriptors, connections or threads would show.
struct Snapshot {
  long rssKiB = 0;
  int fds = 0, sockets = 0, threads = 0;
};

// Taken when the agent is idle: the last connection closed, nothing in flight.
Snapshot Take(const AgentProcess& agent) {
  Exchange(agent.Port(), "OPTIONS / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Snapshot s;
  s.rssKiB = agent.RssKiB();
  s.fds = OpenFds(agent.Pid(), &s.sockets);
  s.threads = Threads(agent.Pid());
  return s;
}

// Allocator noise, not growth.
constexpr long kRssSlackKiB = 256;

enum class Kind { Ballot, Download, Malformed, Silent };

struct Counts {
  int ballots = 0, accepted = 0, refused = 0, downloads = 0, served = 0, malformed = 0, silent = 0, unexpected = 0;
};

// The malformed and cut-off requests, in turn.
std::vector<std::string> MalformedRequests() {
  return {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n",
      "GET\r\n\r\n",
      "GET /x HTTP/1.1\r\n" + std::string(70000, 'h') + "\r\n\r\n",
      "POST /?Server=x HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 900\r\n\r\nshort",
      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: -1\r\n\r\n",
      std::string("GET /\0\0 HTTP/1.1\r\n\r\n", 20),
      "GET /nothing?ErrUrl=https%3A%2F%2Felsewhere.example%2F HTTP/1.1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
      "BREW /pot HTTP/1.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(300, '%') + "\r\n",  // no end of header
  };
}

// A request sent whole, the client's side then shut for writing: the agent sees the end of it
// at once, whether or not it was complete.
Received SendAndHalfClose(int port, const std::string& request) {
  Fd fd(ConnectLoopback(port));
  if (fd.get() < 0) return {};
  SendAll(fd.get(), request);
  shutdown(fd.get(), SHUT_WR);
  return ReadUntilClosed(fd.get(), std::chrono::seconds(15));
}

Kind KindOf(int i) {
  // Of every 100: 5 ballots, 3 silent clients, 30 malformed requests, the rest downloads.
  const int r = i % 100;
  if (r % 20 == 0) return Kind::Ballot;
  if (r == 7 || r == 41 || r == 77) return Kind::Silent;
  if (r % 3 == 1) return Kind::Malformed;
  return Kind::Download;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int ballotRun = argc > 2 ? std::atoi(argv[2]) : 1000;
  IgnoreSigpipe();
  AgentWorld world;
  BallotServerDouble server(world.ballot);
  const std::string site = "https://localhost:" + std::to_string(server.Port());
  const char* pause = std::getenv("KOVRAX_BENCH_PAUSE_MS");
  AgentProcess agent(world, AgentBinary(), "localhost:" + std::to_string(server.Port()),
                     {{"SendPause", pause ? pause : "1"}});
  const std::map<std::string, std::string> query{{"Server", site + "/glasuj"},
                                                 {"OkURL", site + "/ok?doc=$(Dokument)"},
                                                 {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"},
                                                 {"Povratnica", "/povratnica"},
                                                 {"Glasovnica", "/glasovnica"}};
  kovrax::bench::PrintLoad("before");
  std::printf("soak (%s build): the agent's pause before each ballot shortened to %s ms\n",
              kSanitized ? "sanitizer" : "release",
              std::getenv("KOVRAX_BENCH_PAUSE_MS") ? std::getenv("KOVRAX_BENCH_PAUSE_MS") : "1");

  // ---- accepted ballots in a row ----
  server.SetMode(ServerMode::OkDocument);
  Snapshot at100, atEnd;
  std::vector<long> rssEvery100;
  int accepted = 0;
  const auto ballotStart = std::chrono::steady_clock::now();
  for (int i = 0; i < ballotRun; ++i) {
    const std::string reply = Exchange(agent.Port(), BallotPost(query, "kandidat=" + std::to_string(i))).bytes;
    if (reply.find("Location: " + site + "/ok?") != std::string::npos) ++accepted;
    if (!agent.Running()) {
      std::fprintf(stderr, "soak: the agent died at ballot %d\n%s\n", i + 1, agent.Log().c_str());
      return 1;
    }
    if ((i + 1) % 100 == 0) rssEvery100.push_back(agent.RssKiB());
    if (i + 1 == std::min(100, ballotRun)) at100 = Take(agent);
  }
  atEnd = Take(agent);
  const double ballotSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ballotStart).count();
  std::printf("ballots: %d accepted of %d in %.0f s (%.0f ms each)\n", accepted, ballotRun, ballotSeconds,
              ballotRun > 0 ? ballotSeconds * 1000 / ballotRun : 0.0);
  std::printf("  %-22s %14s %14s %10s\n", "", "after 100", "at the end", "growth");
  std::printf(
      "  %-22s %10ld KiB %10ld KiB %+6ld KiB   target: none (within %ld KiB): %s\n", "resident memory", at100.rssKiB,
      atEnd.rssKiB, atEnd.rssKiB - at100.rssKiB, kRssSlackKiB,
      // ASan's allocator and its records add to resident memory as they go: judged on the release build.
      kSanitized ? "judged on the release build" : kovrax::bench::Verdict(at100.rssKiB > 0 && atEnd.rssKiB - at100.rssKiB <= kRssSlackKiB));
  std::printf("  %-22s %14d %14d %+10d   target: none: %s\n", "open descriptors", at100.fds, atEnd.fds,
              atEnd.fds - at100.fds, kovrax::bench::Verdict(atEnd.fds <= at100.fds));
  std::printf("  %-22s %14d %14d %+10d   (the listener and whatever the agent keeps open between requests)\n",
              "  of them sockets", at100.sockets, atEnd.sockets, atEnd.sockets - at100.sockets);
  std::printf("  %-22s %14d %14d %+10d   target: none: %s\n", "threads", at100.threads, atEnd.threads,
              atEnd.threads - at100.threads, kovrax::bench::Verdict(atEnd.threads <= at100.threads));
  std::printf("  resident memory every 100 ballots (KiB):");
  for (long kib : rssEvery100) std::printf(" %ld", kib);
  std::printf("\n  (token sessions and TLS sessions live in the agent's memory: a leaked one shows as growth)\n");

  // ---- mixed requests ----
  const std::vector<std::string> malformed = MalformedRequests();
  const std::vector<std::string> downloads = {Get("/povratnica"), Get("/glasovnica", site),
                                              Get("/povratnica", "https://evil.example"), Get("/")};
  Counts n;
  long rssAt100 = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    switch (KindOf(i)) {
      case Kind::Ballot: {
        const bool refuse = (n.ballots % 3) == 2;
        server.SetMode(refuse ? ServerMode::Err : ServerMode::OkDocument);
        const std::string reply = Exchange(agent.Port(), BallotPost(query, "kandidat=" + std::to_string(i))).bytes;
        const bool ok = reply.find("Location: " + site + "/ok?") != std::string::npos;
        const bool err = reply.find("Location: " + site + "/err?") != std::string::npos;
        ++n.ballots;
        n.accepted += ok;
        n.refused += err;
        if (ok == refuse || err != refuse) ++n.unexpected;
        break;
      }
      case Kind::Download: {
        // Served until the next request that is not a GET; the error reply afterwards.
        const std::string reply = Exchange(agent.Port(), downloads[static_cast<size_t>(i) % downloads.size()]).bytes;
        ++n.downloads;
        if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++n.served;
        if (reply.empty()) ++n.unexpected;
        break;
      }
      case Kind::Malformed:
        SendAndHalfClose(agent.Port(), malformed[static_cast<size_t>(n.malformed) % malformed.size()]);
        ++n.malformed;
        break;
      case Kind::Silent: {
        Fd quiet(ConnectLoopback(agent.Port()));
        ReadUntilClosed(quiet.get(), std::chrono::seconds(5));
        ++n.silent;
        break;
      }
    }
    if (!agent.Running()) {
      std::fprintf(stderr, "soak: the agent died at request %d\n%s\n", i + 1, agent.Log().c_str());
      return 1;
    }
    if (i + 1 == 100) rssAt100 = agent.RssKiB();
  }
  const long rssAtEnd = agent.RssKiB();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = agent.PeakRssKiB();
  const int status = agent.Stop();
  const std::string log = agent.Log();

  std::printf(
      "mixed requests: %d in %.0f s: %d ballots (%d accepted, %d refused), %d downloads (%d served), %d malformed, "
      "%d silent; %d unexpected answers\n",
      requests, seconds, n.ballots, n.accepted, n.refused, n.downloads, n.served, n.malformed, n.silent, n.unexpected);
  if (requests >= 100)
    std::printf(
        "  resident memory after 100 requests %ld KiB, after %d %ld KiB (growth %+ld KiB), peak of the run %ld KiB\n",
        rssAt100, requests, rssAtEnd, rssAtEnd - rssAt100, peak);
  const bool leaked = log.find("LeakSanitizer") != std::string::npos;
  const bool sanitizerReport = log.find("Sanitizer") != std::string::npos;
  if (kSanitized) {
    std::printf("soak: leaks at exit: %s\n", leaked ? "FOUND (agent log below)" : "none");
    // Freed memory waits in ASan's quarantine (256 MB by default) and counts as resident.
    if (std::getenv("ASAN_OPTIONS") == nullptr ||
        std::strstr(std::getenv("ASAN_OPTIONS"), "quarantine_size_mb=0") == nullptr)
      std::printf(
          "soak: (resident memory includes ASan's quarantine; ASAN_OPTIONS=quarantine_size_mb=0 leaves it out)\n");
  } else
    std::printf("soak: leaks at exit: not checked (release build; run bench_soak_bench of build-asan/)\n");
  std::printf("soak: agent stopped with status %d\n", status);
  kovrax::bench::PrintLoad("after");
  if (status != 0 || sanitizerReport || n.unexpected != 0 || accepted != ballotRun) {
    std::fprintf(stderr, "%s\n", log.c_str());
    return 1;
  }
  return 0;
}
