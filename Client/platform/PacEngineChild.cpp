#include "platform/PacEngineChild.h"

#include <duktape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/CurlLibrary.h"
#include "platform/Download.h"
#include "platform/FdWrite.h"
#include "platform/PacEngine.h"
#include "platform/PacEngineChannel.h"
#include "platform/PacEngineSandbox.h"

namespace kovrax {

namespace {

constexpr size_t kFrameHead = kPacFrameHead;
constexpr size_t kHostBuffer = kPacReplyMax;

// What the program works on: everything sits in plain buffers prepared before the engine starts,
// so that code running under it (which unwinds by longjmp) owns nothing that needs a destructor.
struct Job {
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
  duk_compile_string(ctx, DUK_COMPILE_FUNCTION, kPacPrelude);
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

// The job as the agent sent it, read before the confinement; false when it is not one.
bool ReadJob(PacJob& job) {
  uint32_t length = 0;
  char head[sizeof length];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(0, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  std::memcpy(&length, head, sizeof length);
  if (length > kPacJobMax) return false;
  std::string bytes(length, '\0');
  got = 0;
  while (got < length) {
    const ssize_t n = read(0, bytes.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return DecodePacJob(bytes, job);
}

}  // namespace

int PacScriptMain(PacProbe probe) {
  // Its one descriptor is the channel; nothing else may be open once confined.
  static PacJob received;
  if (!ReadJob(received)) return 70;
  if (!received.scriptUrl.empty()) {
    // Fetched here, by a process that never held anything of the agent's, before the confinement.
    if (!received.tempFolder.empty()) setenv("TMPDIR", received.tempFolder.c_str(), 1);
    DownloadLimits limits;
    limits.connectTimeoutMs = static_cast<long>(received.connectTimeoutMs);
    limits.totalTimeoutMs = static_cast<long>(received.totalTimeoutMs);
    limits.maxBytes = static_cast<size_t>(received.maxBytes);
    for (size_t at = 0; at < received.connectTo.size();) {
      const size_t end = std::min(received.connectTo.find('\n', at), received.connectTo.size());
      limits.connectTo.push_back(received.connectTo.substr(at, end - at));
      at = end + 1;
    }
    std::optional<CurlLibrary> named;
    if (!received.curlSoname.empty())
      limits.library = &named.emplace(received.curlSoname, "to download proxy configuration scripts");
    if (!DownloadText(received.scriptUrl, received.script, limits)) {
      SendFrame(0, 'F', nullptr, 0);
      _exit(0);
    }
    unsetenv("TMPDIR");
    SendFrame(0, 'L', nullptr, 0);
  }
  // The environment is empty: the agent's zone is named here, before the files are out of reach.
  if (setenv("TZ", received.timeZone.empty() ? ":/etc/localtime" : received.timeZone.c_str(), 1) != 0) return 70;

  static Job job;
  job.script = received.script.data();
  job.scriptLength = received.script.size();
  job.url = received.url.data();
  job.urlLength = received.url.size();
  job.host = received.host.data();
  job.hostLength = received.host.size();
  static Heap heap;
  heap.fixedTimeMs = received.fixedTimeMs;
  heap.limit = static_cast<size_t>(received.heapBytes);
  PacConfinement confinement;
  confinement.parent = static_cast<pid_t>(received.parent);
  confinement.cpuSeconds = static_cast<int>(received.cpuSeconds);
  confinement.addressSpaceExtra = static_cast<size_t>(received.addressSpaceExtra);

  int fd = 0;
  // Unconfined, the script does not run at all.
  if (!EnterPacConfinement(fd, confinement)) _exit(72);
  heap.channel = fd;
  if (probe) probe(received.probe.c_str());
  duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &heap, Fatal);
  if (ctx) duk_safe_call(ctx, Run, &job, 0, 1);
  if (job.ok) {
    SendFrame(fd, '+', job.answer, job.answerLength);
  } else {
    SendFrame(fd, '-', nullptr, 0);
  }
  // No heap teardown and no exit handlers: the process is thrown away.
  _exit(0);
}

}  // namespace kovrax
