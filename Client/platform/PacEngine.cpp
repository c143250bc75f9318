#include "platform/PacEngine.h"

#include <duktape.h>
#include <poll.h>
#include <signal.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FdWrite.h"
#include "platform/PacEngineSandbox.h"

namespace kovrax {

namespace {

// The channel between the script's process and the caller carries frames: a type byte, a
// 32-bit length in host order, the bytes. The child asks 'D' (resolve a name), 'E' (all addresses
// of a name), 'M' (this machine's address) and 'X' (all of its addresses), each answered by a '+'
// (with the text) or '-' frame; it tells 'A'
// (an alert text) and ends with '+' (the answer) or '-' (no answer).
constexpr size_t kFrameHead = 5;
constexpr size_t kFrameMax = kPacAnswerMax;
constexpr size_t kHostBuffer = 254;

// What the child works on: everything sits in plain buffers prepared before the fork, so that
// code running under the script engine (which unwinds by longjmp) owns nothing that needs a destructor.
struct Job {
  const char* prelude = nullptr;  // bytecode; null: compile the source
  size_t preludeLength = 0;
  const char* script = nullptr;
  size_t scriptLength = 0;
  const char* url = nullptr;
  size_t urlLength = 0;
  const char* host = nullptr;
  size_t hostLength = 0;
  char answer[kPacAnswerMax] = {};
  size_t answerLength = 0;
  bool ok = false;
};

// The script heap: a byte budget on top of malloc, reached by the natives through the heap's
// udata, with the channel to the caller.
struct Heap {
  int channel = -1;
  int alerts = 0;
  long long fixedTimeMs = -1;
  size_t used = 0;
  size_t limit = 0;
};

constexpr size_t kHeader = alignof(std::max_align_t);

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* heap = static_cast<Heap*>(udata);
  if (size > heap->limit - heap->used) return nullptr;
  auto* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  heap->used += size;
  return raw + kHeader;
}

void HeapFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* heap = static_cast<Heap*>(udata);
  char* raw = static_cast<char*>(ptr) - kHeader;
  size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  heap->used -= size;
  std::free(raw);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return HeapAlloc(udata, size);
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  auto* heap = static_cast<Heap*>(udata);
  char* raw = static_cast<char*>(ptr) - kHeader;
  size_t old = 0;
  std::memcpy(&old, raw, sizeof old);
  if (size > old && size - old > heap->limit - heap->used) return nullptr;
  auto* moved = static_cast<char*>(std::realloc(raw, size + kHeader));
  if (!moved) return nullptr;
  std::memcpy(moved, &size, sizeof size);
  heap->used = heap->used - old + size;
  return moved + kHeader;
}

// Only ever reached in the child: ending it is the answer "no answer".
void Fatal(void*, const char*) { _exit(71); }

Heap& HeapOf(duk_context* ctx) {
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return *static_cast<Heap*>(f.udata);
}

// The child's side of the channel: plain read(2) and write(2), the only calls its filter allows
// on it. A broken channel means the caller is gone or gave up: the child ends.
void ReadExact(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(73);
    p += n;
    length -= static_cast<size_t>(n);
  }
}

void SendFrame(int fd, char type, const char* data, size_t length) {
  char head[kFrameHead];
  const uint32_t n = static_cast<uint32_t>(length);
  head[0] = type;
  std::memcpy(head + 1, &n, sizeof n);
  if (!WriteAll(fd, head, sizeof head) || (length > 0 && !WriteAll(fd, data, length))) _exit(73);
}

// One question to the caller; true with the answer text in out (NUL-terminated).
bool Ask(int fd, char type, const char* data, size_t length, char (&out)[kHostBuffer + 1]) {
  SendFrame(fd, type, data, length);
  char head[kFrameHead];
  ReadExact(fd, head, sizeof head);
  uint32_t n = 0;
  std::memcpy(&n, head + 1, sizeof n);
  if (n > kHostBuffer) _exit(73);
  ReadExact(fd, out, n);
  out[n] = '\0';
  return head[0] == '+';
}

bool InNet(const char* address, const char* net, const char* mask) noexcept {
  try {
    return IsInNet(address, net, mask);
  } catch (...) {  // the engine's C frames are above
    return false;
  }
}

duk_ret_t NativeResolve(duk_context* ctx) {
  duk_size_t length = 0;
  const char* host = duk_to_lstring(ctx, 0, &length);
  char out[kHostBuffer + 1];
  // A name this long cannot be resolved; it is not sent.
  if (length < kHostBuffer && Ask(HeapOf(ctx).channel, 'D', host, length, out)) {
    duk_push_string(ctx, out);
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t NativeIsResolvable(duk_context* ctx) {
  duk_size_t length = 0;
  const char* host = duk_to_lstring(ctx, 0, &length);
  char out[kHostBuffer + 1];
  duk_push_boolean(ctx, length < kHostBuffer && Ask(HeapOf(ctx).channel, 'D', host, length, out));
  return 1;
}

duk_ret_t NativeResolveAll(duk_context* ctx) {
  duk_size_t length = 0;
  const char* host = duk_to_lstring(ctx, 0, &length);
  char out[kHostBuffer + 1];
  if (length < kHostBuffer && Ask(HeapOf(ctx).channel, 'E', host, length, out)) {
    duk_push_string(ctx, out);
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

// The agent's answer to a question without argument, or null.
duk_ret_t PushAnswerOf(duk_context* ctx, char question) {
  char out[kHostBuffer + 1];
  if (Ask(HeapOf(ctx).channel, question, nullptr, 0, out)) {
    duk_push_string(ctx, out);
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t NativeMyIpAddresses(duk_context* ctx) { return PushAnswerOf(ctx, 'X'); }

// Pure computations on the script's texts, made here: the engine's C frames are above, so
// nothing may throw through them.
duk_ret_t NativeIsInNetEx(duk_context* ctx) {
  const char* ip = duk_to_string(ctx, 0);
  const char* prefix = duk_to_string(ctx, 1);
  bool in = false;
  try {
    in = IsInNetEx(ip, prefix);
  } catch (...) {
    in = false;
  }
  duk_push_boolean(ctx, in);
  return 1;
}

duk_ret_t NativeSortIpAddressList(duk_context* ctx) {
  duk_size_t length = 0;
  const char* list = duk_to_lstring(ctx, 0, &length);
  char out[kPacAnswerMax + 1];
  bool ok = false;
  try {
    const std::optional<std::string> sorted = SortIpAddressList(std::string(list, length));
    ok = sorted && sorted->size() <= kPacAnswerMax;
    if (ok) std::memcpy(out, sorted->c_str(), sorted->size() + 1);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    duk_push_string(ctx, out);
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t NativeMyIpAddress(duk_context* ctx) { return PushAnswerOf(ctx, 'M'); }

duk_ret_t NativeAlert(duk_context* ctx) {
  Heap& heap = HeapOf(ctx);
  duk_size_t length = 0;
  const char* message = duk_safe_to_lstring(ctx, 0, &length);
  if (heap.alerts < kPacAlertsMax) {
    ++heap.alerts;
    SendFrame(heap.channel, 'A', message, std::min<size_t>(length, kPacAlertMax));
  }
  return 0;
}

duk_ret_t NativeIsInNet(duk_context* ctx) {
  const char* address = duk_to_string(ctx, 0);
  const char* net = duk_to_string(ctx, 1);
  const char* mask = duk_to_string(ctx, 2);
  duk_push_boolean(ctx, InNet(address, net, mask));
  return 1;
}

size_t CharLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The code point of the UTF-8 character at s (at most n bytes); its length goes to length.
unsigned CodePoint(const char* s, size_t n, size_t& length) noexcept {
  const auto lead = static_cast<unsigned char>(s[0]);
  length = std::min(n, CharLength(lead));
  if (length == 1) return lead;
  unsigned cp = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

// The end (just past "]") of the class that opens at p[pi], or SIZE_MAX when it is not closed.
size_t ClassEnd(const char* p, size_t pi, size_t pn) noexcept {
  size_t i = pi + 1;
  if (i < pn && p[i] == '^') ++i;
  for (; i < pn; ++i)
    if (p[i] == ']') return i + 1;
  return SIZE_MAX;
}

// Whether cp is in the class p[from, to) ("[" and "]" left out): characters and ranges "a-z",
// a leading "^" for the complement, as a regular expression's class reads them.
bool InClass(const char* p, size_t from, size_t to, unsigned cp) noexcept {
  bool negated = false;
  if (from < to && p[from] == '^') {
    negated = true;
    ++from;
  }
  bool found = false;
  for (size_t i = from; i < to && !found;) {
    size_t n = 0;
    const unsigned lo = CodePoint(p + i, to - i, n);
    i += n;
    unsigned hi = lo;
    if (i + 1 < to && p[i] == '-') {
      hi = CodePoint(p + i + 1, to - i - 1, n);
      i += 1 + n;
    }
    found = cp >= lo && cp <= hi;
  }
  return found != negated;
}

// Shell pattern as browsers match it: "*" any run, "?" one character, "[...]" one character of a
// class, everything else literal. Scripts call this for nearly every rule, so it is native;
// linear backtracking over the last "*" only.
bool Glob(const char* s, size_t sn, const char* p, size_t pn) noexcept {
  size_t si = 0, pi = 0, star = SIZE_MAX, mark = 0;
  while (si < sn) {
    size_t classEnd = SIZE_MAX;
    size_t length = 0;
    if (pi < pn && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < pn && p[pi] == '?') {
      si = std::min(sn, si + CharLength(static_cast<unsigned char>(s[si])));
      ++pi;
    } else if (pi < pn && p[pi] == '[' && (classEnd = ClassEnd(p, pi, pn)) != SIZE_MAX &&
               InClass(p, pi + 1, classEnd - 1, CodePoint(s + si, sn - si, length))) {
      si += length;
      pi = classEnd;
    } else if (pi < pn && p[pi] == s[si] && (p[pi] != '[' || classEnd == SIZE_MAX)) {
      ++si;
      ++pi;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      mark = std::min(sn, mark + CharLength(static_cast<unsigned char>(s[mark])));
      si = mark;
    } else {
      return false;
    }
  }
  while (pi < pn && p[pi] == '*') ++pi;
  return pi == pn;
}

duk_ret_t NativeShExpMatch(duk_context* ctx) {
  duk_size_t sn = 0, pn = 0;
  const char* s = duk_to_lstring(ctx, 0, &sn);
  const char* p = duk_to_lstring(ctx, 1, &pn);
  duk_push_boolean(ctx, Glob(s, sn, p, pn));
  return 1;
}

duk_ret_t NativeNow(duk_context* ctx) {
  duk_push_number(ctx, static_cast<double>(HeapOf(ctx).fixedTimeMs));
  return 1;
}

duk_ret_t Run(duk_context* ctx, void* udata) {
  Job* job = static_cast<Job*>(udata);
  if (job->prelude) {
    void* code = duk_push_fixed_buffer(ctx, job->preludeLength);
    std::memcpy(code, job->prelude, job->preludeLength);
    duk_load_function(ctx);
  } else {
    duk_compile_string(ctx, DUK_COMPILE_FUNCTION, kPacPrelude);
  }
  duk_push_object(ctx);
  const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t args;
  } natives[] = {
      {"resolve", NativeResolve, 1},
      {"isResolvable", NativeIsResolvable, 1},
      {"myIpAddress", NativeMyIpAddress, 0},
      {"isInNet", NativeIsInNet, 3},
      {"shExpMatch", NativeShExpMatch, 2},
      {"now", NativeNow, 0},
      {"alert", NativeAlert, 1},
      {"resolveAll", NativeResolveAll, 1},
      {"myIpAddresses", NativeMyIpAddresses, 0},
      {"isInNetEx", NativeIsInNetEx, 2},
      {"sortIpAddressList", NativeSortIpAddressList, 1},
  };
  for (const auto& n : natives) {
    duk_push_c_function(ctx, n.fn, n.args);
    duk_put_prop_string(ctx, -2, n.name);
  }
  duk_push_global_object(ctx);
  duk_call(ctx, 2);
  duk_pop(ctx);

  duk_compile_lstring(ctx, 0, job->script, job->scriptLength);
  duk_call(ctx, 0);
  duk_pop(ctx);

  // A script with the IPv6-aware entry is asked through it, as Chromium does.
  if (!duk_get_global_string(ctx, "FindProxyForURLEx") || !duk_is_function(ctx, -1)) {
    duk_pop(ctx);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) return 0;
  }
  duk_push_lstring(ctx, job->url, job->urlLength);
  duk_push_lstring(ctx, job->host, job->hostLength);
  duk_call(ctx, 2);
  if (!duk_is_string(ctx, -1)) return 0;
  duk_size_t length = 0;
  const char* answer = duk_get_lstring(ctx, -1, &length);
  job->answerLength = std::min<size_t>(length, sizeof job->answer);
  std::memcpy(job->answer, answer, job->answerLength);
  job->ok = true;
  return 0;
}

[[noreturn]] void ChildMain(int fd, Job* job, Heap* heap, const PacConfinement& confinement,
                            const std::function<void()>& probe) {
  // Unconfined, the script does not run at all.
  if (!EnterPacConfinement(fd, confinement)) _exit(72);
  heap->channel = fd;
  if (probe) probe();
  duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, heap, Fatal);
  if (ctx) duk_safe_call(ctx, Run, job, 0, 1);
  if (job->ok) {
    SendFrame(fd, '+', job->answer, job->answerLength);
  } else {
    SendFrame(fd, '-', nullptr, 0);
  }
  // No heap teardown and no exit handlers: the process is thrown away.
  _exit(0);
}

[[noreturn]] void ParentFatal(void*, const char*) { std::abort(); }

duk_ret_t CompilePrelude(duk_context* ctx, void*) {
  duk_compile_string(ctx, DUK_COMPILE_FUNCTION, kPacPrelude);
  duk_dump_function(ctx);
  return 1;
}

// The prelude is ours and the same for every script: it is compiled once per process, here,
// and each child only loads the bytecode. Scripts themselves are never touched in this process.
const std::string& PreludeBytecode() {
  static std::once_flag once;
  static std::string code;
  std::call_once(once, [] {
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, ParentFatal);
    if (!ctx) return;
    if (duk_safe_call(ctx, CompilePrelude, nullptr, 0, 1) == DUK_EXEC_SUCCESS) {
      duk_size_t length = 0;
      const void* data = duk_get_buffer_data(ctx, -1, &length);
      if (data) code.assign(static_cast<const char*>(data), length);
    }
    duk_destroy_heap(ctx);
  });
  return code;
}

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

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool Reply(int fd, bool ok, const std::string& text) {
  char head[kFrameHead];
  const uint32_t n = static_cast<uint32_t>(std::min(text.size(), kHostBuffer));
  head[0] = ok ? '+' : '-';
  std::memcpy(head + 1, &n, sizeof n);
  return SendAll(fd, head, sizeof head) && SendAll(fd, text.data(), n);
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

enum class Served { Answered, Failed, TimedOut, Ended };

// Answers the child's questions until it gives its answer, ends or runs out of time.
Served Serve(int fd, const PacLimits& limits, std::string& answer) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
  auto leftMs = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // Every look-up ends within the evaluation's time, whatever resolver answers it.
  const NameLookup bounded = [&](const std::string& name, std::string& dotted) {
    const int ms = std::min(limits.lookupTimeoutMs, leftMs());
    return limits.lookup ? LookupBounded(limits.lookup, name, dotted, ms) : LookupIPv4Bounded(name, dotted, ms);
  };
  int alerts = 0;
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
          const bool ok = ResolveHostName(payload, address, kHostBuffer, &needed, bounded) == kPacOk;
          if (!Reply(fd, ok, ok ? address : std::string())) return Served::Ended;
          break;
        }
        case 'E': {
          const std::string list =
              ResolveHostNameEx(payload, kHostBuffer, [&](const std::string& name, std::string& out) {
                const int ms = std::min(limits.lookupTimeoutMs, leftMs());
                return LookupBounded(limits.lookupAll ? limits.lookupAll : NameLookup(LookupAllNow), name, out, ms);
              });
          if (!Reply(fd, !list.empty(), list)) return Served::Ended;
          break;
        }
        case 'X': {
          const std::string list = limits.myAddresses ? limits.myAddresses() : MachineAddresses(kHostBuffer);
          if (!Reply(fd, !list.empty(), list)) return Served::Ended;
          break;
        }
        case 'M': {
          const std::string address =
              limits.myAddress ? limits.myAddress() : OutwardIPv4Address(std::min(limits.lookupTimeoutMs, leftMs()));
          if (!Reply(fd, !address.empty(), address)) return Served::Ended;
          break;
        }
        case 'A':
          if (limits.alert && alerts++ < kPacAlertsMax) limits.alert(Printable(payload.substr(0, kPacAlertMax)));
          break;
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

}  // namespace

PacOutcome RunPacScript(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                        const PacLimits& limits) {
  answer.clear();
  auto job = std::make_unique<Job>();
  const std::string& prelude = PreludeBytecode();
  if (!prelude.empty()) {
    job->prelude = prelude.data();
    job->preludeLength = prelude.size();
  }
  job->script = script.data();
  job->scriptLength = script.size();
  job->url = url.data();
  job->urlLength = url.size();
  job->host = host.data();
  job->hostLength = host.size();
  auto heap = std::make_unique<Heap>();
  heap->fixedTimeMs = limits.fixedTimeMs;
  heap->limit = limits.heapBytes;
  PacConfinement confinement;
  confinement.parent = getpid();
  confinement.cpuSeconds = limits.cpuSeconds > 0 ? limits.cpuSeconds : (std::max(limits.timeoutMs, 0) + 999) / 1000 + 1;
  // The script heap, the allocator's own overhead and the engine's fixed parts.
  confinement.addressSpaceExtra = 2 * limits.heapBytes + (64u << 20);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return PacOutcome::Failed;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return PacOutcome::Failed;
  }
  if (pid == 0) {
    close(fds[0]);
    ChildMain(fds[1], job.get(), heap.get(), confinement, limits.confinedProbe);
  }
  close(fds[1]);
  FdClose channel{fds[0]};
  Child child(pid);

  std::string received;
  const Served served = Serve(channel.fd, limits, received);
  const int status = child.Reap();
  switch (served) {
    case Served::Answered: answer = std::move(received); return PacOutcome::Answered;
    case Served::TimedOut: return PacOutcome::TimedOut;
    case Served::Ended:
      // Killed by the kernel for its processor time.
      if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU)) return PacOutcome::TimedOut;
      return PacOutcome::Failed;
    default: return PacOutcome::Failed;
  }
}

bool EvaluatePac(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                 const PacLimits& limits) {
  return RunPacScript(script, url, host, answer, limits) == PacOutcome::Answered;
}

}  // namespace kovrax
