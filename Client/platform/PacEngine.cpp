#include "platform/PacEngine.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/Environment.h"
#include "platform/CurlLibrary.h"
#include "platform/PacEngineChannel.h"

namespace kovrax {

namespace {

constexpr size_t kFrameHead = kPacFrameHead;
constexpr size_t kFrameMax = kPacAnswerMax;

// The script's process from the caller's side: whatever state it is in, it is ended and reaped
// when the evaluation is over, also when a callback throws.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { Reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The status it ended with.
  int Reap() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = 0;
};

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

using Clock = std::chrono::steady_clock;

// Writes everything before the deadline: a program that stops reading cannot hold the agent.
bool SendBefore(int fd, const char* data, size_t length, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool Reply(int fd, bool ok, const std::string& text, Clock::time_point deadline) {
  char head[kFrameHead];
  const uint32_t n = static_cast<uint32_t>(std::min(text.size(), kPacReplyMax));
  head[0] = ok ? '+' : '-';
  std::memcpy(head + 1, &n, sizeof n);
  return SendBefore(fd, head, sizeof head, deadline) && SendBefore(fd, text.data(), n, deadline);
}

// An alert text as one log line: control characters become spaces, an incomplete character at
// the cut is dropped.
std::string Printable(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  size_t end = text.size();
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xc0) == 0x80) --lead;
  if (lead > 0) {
    const unsigned char u = static_cast<unsigned char>(text[lead - 1]);
    const size_t need = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : u >= 0xc0 ? 2 : 1;
    if (end - (lead - 1) < need) end = lead - 1;
  }
  text.resize(end);
  return text;
}

enum class Served { Answered, Failed, TimedOut, Ended, NotFetched };

// Answers the program's questions until it gives its answer, ends or runs out of time. Until a
// script it fetches is there, deadline bounds the fetch; from then on the evaluation's time runs.
Served Serve(int fd, const PacLimits& limits, Clock::time_point deadline, bool fetching, std::string& answer) {
  auto leftMs = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // Every look-up ends within the evaluation's time, whatever resolver answers it.
  const NameLookup bounded = [&](const std::string& name, std::string& dotted) {
    const int ms = std::min(limits.lookupTimeoutMs, leftMs());
    return limits.lookup ? LookupBounded(limits.lookup, name, dotted, ms) : LookupIPv4Bounded(name, dotted, ms);
  };
  // A reply that could not go out: the program left, or stopped reading until the time ran out.
  auto unanswered = [&] { return leftMs() <= 0 ? Served::TimedOut : Served::Ended; };
  // The machine's own addresses are found once an evaluation: a script asking in a loop starts
  // no look-up of its own.
  std::optional<std::string> myAddress, myAddresses;
  int alerts = 0;
  int lookups = 0;
  // A look-up is a way out for whatever the script knows: they are counted, and bounded in length.
  auto allowed = [&](const std::string& name) {
    if (name.size() > kPacNameMax) return false;
    if (lookups == kPacLookupsMax && limits.lookupsCapped) limits.lookupsCapped();
    return lookups++ < kPacLookupsMax;
  };
  std::string received;
  char buffer[4096];
  for (;;) {
    // Whole frames first.
    while (received.size() >= kFrameHead) {
      uint32_t n = 0;
      std::memcpy(&n, received.data() + 1, sizeof n);
      if (n > kFrameMax) return Served::Failed;
      if (received.size() < kFrameHead + n) break;
      const char type = received[0];
      std::string payload = received.substr(kFrameHead, n);
      received.erase(0, kFrameHead + n);
      switch (type) {
        case 'D': {
          std::string address;
          size_t needed = 0;
          const bool ok =
              allowed(payload) && ResolveHostName(payload, address, kPacReplyMax, &needed, bounded) == kPacOk;
          if (!Reply(fd, ok, ok ? address : std::string(), deadline)) return unanswered();
          break;
        }
        case 'E': {
          if (!allowed(payload)) {
            if (!Reply(fd, false, std::string(), deadline)) return unanswered();
            break;
          }
          const std::string list =
              ResolveHostNameEx(payload, kPacReplyMax, [&](const std::string& name, std::string& out) {
                const int ms = std::min(limits.lookupTimeoutMs, leftMs());
                return LookupBounded(limits.lookupAll ? limits.lookupAll : NameLookup(LookupAllNow), name, out, ms);
              });
          if (!Reply(fd, !list.empty(), list, deadline)) return unanswered();
          break;
        }
        case 'X': {
          if (!myAddresses)
            myAddresses = limits.myAddresses ? limits.myAddresses() : MachineAddresses(kPacReplyMax);
          if (!Reply(fd, !myAddresses->empty(), *myAddresses, deadline)) return unanswered();
          break;
        }
        case 'M': {
          if (!myAddress)
            myAddress =
                limits.myAddress ? limits.myAddress() : OutwardIPv4Address(std::min(limits.lookupTimeoutMs, leftMs()));
          if (!Reply(fd, !myAddress->empty(), *myAddress, deadline)) return unanswered();
          break;
        }
        case 'A':
          if (limits.alert && alerts++ < kPacAlertsMax) limits.alert(Printable(payload.substr(0, kPacAlertMax)));
          break;
        case 'L':
          // Once, and only after a fetch: the program cannot stretch its time.
          if (!fetching) return Served::Failed;
          fetching = false;
          deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
          break;
        case 'F': return fetching ? Served::NotFetched : Served::Failed;
        case '+': answer = std::move(payload); return Served::Answered;
        case '-': return Served::Failed;
        default: return Served::Failed;
      }
      if (leftMs() <= 0) return Served::TimedOut;
    }
    const int left = leftMs();
    if (left <= 0) return Served::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Served::Failed;
    if (ready == 0) return Served::TimedOut;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Served::Ended;
    received.append(buffer, static_cast<size_t>(n));
  }
}


// Starts the program with the channel as its descriptor 0, nothing else open, an empty
// environment and default signal handling; posix_spawn never copies the agent's memory into it.
int Spawn(const std::string& program, int channel, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // These return their error number; errno is not theirs to set.
  if (const int e = posix_spawn_file_actions_init(&actions)) return e;
  if (const int e = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_adddup2(&actions, channel, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 1);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[] = "kovrax-pac";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

std::string PacProgramPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path folder = self.parent_path();
  // Installed: under the library folder, as the package lays it out; a build tree: beside the program.
  const std::filesystem::path installed = (folder / KOVRAX_PAC_PROGRAM_FROM_BINDIR).lexically_normal();
  if (access(installed.c_str(), X_OK) == 0) return installed.string();
  return (folder / "kovrax-pac").string();
}

namespace {

// One run of the program on job; firstMs bounds everything up to its first frame that starts the
// evaluation's time (all of it for a script given as text).
PacOutcome Run(PacJob& job, const PacLimits& limits, int firstMs, std::string& answer) {
  answer.clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(firstMs);
  job.parent = getpid();
  job.cpuSeconds = limits.cpuSeconds > 0 ? limits.cpuSeconds : (std::max(limits.timeoutMs, 0) + 999) / 1000 + 1;
  // The script heap, the allocator's own overhead and the engine's fixed parts.
  job.addressSpaceExtra = static_cast<int64_t>(2 * limits.heapBytes + (64u << 20));
  job.heapBytes = static_cast<int64_t>(limits.heapBytes);
  job.fixedTimeMs = limits.fixedTimeMs;
  if (const std::string zone = env::Text("TZ"); zone.size() <= kPacTimeZoneMax) job.timeZone = zone;
  job.probe = limits.confinedProbe.substr(0, kPacProbeMax);
  if (job.script.size() + job.url.size() + job.host.size() + job.scriptUrl.size() + job.connectTo.size() + 1024 >
      kPacJobMax) {
    return PacOutcome::Failed;
  }
  const std::string encoded = EncodePacJob(job);
  job.script.clear();

  const std::string program = limits.program.empty() ? PacProgramPath() : limits.program;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return PacOutcome::Failed;
  FdClose channel{fds[0]};
  pid_t pid = -1;
  const int rc = Spawn(program, fds[1], pid);
  close(fds[1]);
  if (rc != 0) return rc == ENOENT || rc == EACCES || rc == ENOEXEC ? PacOutcome::NoProgram : PacOutcome::Failed;
  Child child(pid);

  std::string received;
  const Served served = SendBefore(channel.fd, encoded.data(), encoded.size(), deadline)
                            ? Serve(channel.fd, limits, deadline, !job.scriptUrl.empty(), received)
                        : Clock::now() >= deadline ? Served::TimedOut
                                                   : Served::Ended;
  const int status = child.Reap();
  switch (served) {
    case Served::Answered: answer = std::move(received); return PacOutcome::Answered;
    case Served::TimedOut: return PacOutcome::TimedOut;
    case Served::NotFetched: return PacOutcome::NotFetched;
    case Served::Ended:
      // Killed by the kernel for its processor time.
      if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU)) return PacOutcome::TimedOut;
      return PacOutcome::Failed;
    default: return PacOutcome::Failed;
  }
}

}  // namespace

PacOutcome RunPacScript(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                        const PacLimits& limits) {
  PacJob job;
  job.script = script;
  job.url = url;
  job.host = host;
  return Run(job, limits, limits.timeoutMs, answer);
}

PacOutcome FetchAndRunPacScript(const std::string& scriptUrl, const DownloadLimits& download, const std::string& url,
                                const std::string& host, std::string& answer, const PacLimits& limits) {
  PacJob job;
  job.scriptUrl = scriptUrl;
  job.url = url;
  job.host = host;
  job.connectTimeoutMs = download.connectTimeoutMs;
  job.totalTimeoutMs = download.totalTimeoutMs;
  job.maxBytes = static_cast<int64_t>(download.maxBytes);
  for (const std::string& entry : download.connectTo) {
    if (entry.find('\n') != std::string::npos) return PacOutcome::NotFetched;
    job.connectTo += (job.connectTo.empty() ? "" : "\n") + entry;
  }
  if (download.library) job.curlSoname = download.library->Soname();
  // The folder DownloadText would use here.
  if (const std::string folder = env::Text("TMPDIR"); folder.size() < 4096) job.tempFolder = folder;
  // The fetch has its own limits; the program's start and its channel get a second more.
  const long fetchMs = std::max(download.connectTimeoutMs, download.totalTimeoutMs) + 1000;
  return Run(job, limits, static_cast<int>(std::min<long>(fetchMs, 600000)), answer);
}

bool EvaluatePac(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                 const PacLimits& limits) {
  return RunPacScript(script, url, host, answer, limits) == PacOutcome::Answered;
}

}  // namespace kovrax
