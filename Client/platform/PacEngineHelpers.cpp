/*
 * Answers the proxy script's network questions and does its address arithmetic. Name lookups run
 * through RunBounded, which hands the work to a detached thread that shares a Pending record with
 * the waiting caller, so a slow resolver costs at most the timeout. ResolveHostName and
 * ResolveHostNameEx first reject malformed names, then return numeric text unchanged, and only
 * then ask the given lookup or the bounded default. The outward address comes from a routed
 * datagram socket, falling back to the host name's addresses. IsInNet, IsInNetEx and
 * SortIpAddressList use no network and are called from inside the script's program.
 */
#include "platform/PacEngineHelpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/SslOwners.h"

namespace kovrax {

namespace {

// Size limit for names and answers: a host of this many bytes or more is refused before any
// lookup.
constexpr size_t kHostBuffer = 254;
// The wait applied when the caller passes no lookup of its own.
constexpr int kDefaultLookupMs = 2000;

using AddrInfoPtr = std::unique_ptr<addrinfo, FreeWith<freeaddrinfo>>;

// Every stream address of host, both families; getaddrinfo's code in rc.
AddrInfoPtr ResolveStream(const std::string& host, int& rc) {
  // Fixing socket type and protocol yields one entry per address instead of one per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // The list owns raw only on success; on failure it is empty and rc carries the code.
  return AddrInfoPtr(rc == 0 ? raw : nullptr);
}

// Returns 0 with the first IPv4 entry in resolver order as dotted text; EAI_NONAME when the name
// has only IPv6 addresses.
int LookupIPv4Now(const std::string& host, std::string& dotted) {
  int rc = 0;
  AddrInfoPtr list = ResolveStream(host, rc);
  if (rc != 0) return rc;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[NI_MAXHOST];
    const int n = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    // A formatting failure returns its code at once rather than trying the next entry.
    if (n != 0) return n;
    dotted = text;
    return 0;
  }
  return EAI_NONAME;
}

// Runs work on a thread of its own and waits for it at most timeoutMs. Work that overruns is left
// to finish on its own; it owns everything it touches, and its result is dropped.
template <class Result>
std::optional<Result> RunBounded(std::function<Result()> work, int timeoutMs) {
  // Held through a shared_ptr so that a thread outliving the timed-out caller still writes into
  // live memory.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // Thread creation can throw std::system_error, which is reported as no result.
    std::thread([pending, work = std::move(work)] {
      Result result = work();
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = std::move(result);
      pending->done.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  // A negative timeout waits zero. The predicate also catches a result stored before the wait
  // began and ignores spurious wakeups. On timeout the thread keeps running and its result is
  // dropped.
  if (!pending->done.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [&] { return pending->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(pending->result);
}

struct LookupResult {
  int rc = EAI_AGAIN;
  std::string dotted;
};

// Neither a loopback address nor the unspecified one.
bool Reachable(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const uint32_t host = ntohl(a.s_addr);
  return host != INADDR_ANY && (host >> 24) != IN_LOOPBACKNET;
}

// The source address the kernel picks for an outward destination; connecting a datagram socket
// sends nothing. The destination is a documentation address, reached by the default route.
std::string RoutedIPv4Address() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  char text[INET_ADDRSTRLEN] = {};
  const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
                  inet_ntop(AF_INET, &self.sin_addr, text, sizeof text) != nullptr;
  close(s);
  return ok ? std::string(text) : std::string();
}

std::vector<std::string> HostNameAddressesNow() {
  std::vector<std::string> addresses;
  char name[kHostBuffer + 1] = {};
  // One byte less than the zeroed array is passed, so a truncated name still ends in NUL.
  if (gethostname(name, kHostBuffer) != 0) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &raw) != 0) return addresses;
  AddrInfoPtr list(raw);
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (a->ai_family == AF_INET && inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.push_back(text);
  }
  return addresses;
}

}  // namespace

// Returns getaddrinfo-style codes: EAI_FAIL without a lookup, EAI_AGAIN when the wait runs out or
// no thread starts. dotted is written only on success.
int LookupBounded(const NameLookup& lookup, const std::string& host, std::string& dotted, int timeoutMs) {
  if (!lookup) return EAI_FAIL;
  auto result = RunBounded<LookupResult>(
      [lookup, host]() noexcept {
        LookupResult r;
        try {
          r.rc = lookup(host, r.dotted);
        } catch (...) {  // a thread of its own: nothing above to catch it
          r.rc = EAI_FAIL;
        }
        return r;
      },
      timeoutMs);
  if (!result) return EAI_AGAIN;
  if (result->rc == 0) dotted = result->dotted;
  return result->rc;
}

int LookupIPv4Bounded(const std::string& host, std::string& dotted, int timeoutMs) {
  return LookupBounded(LookupIPv4Now, host, dotted, timeoutMs);
}

std::string OutwardIPv4Address(const std::string& routed, const std::vector<std::string>& hostNameAddresses) {
  if (Reachable(routed)) return routed;
  for (const std::string& a : hostNameAddresses) {
    if (Reachable(a)) return a;
  }
  return {};
}

// The socket probe needs no wait; only the host-name lookup is bounded by timeoutMs.
std::string OutwardIPv4Address(int timeoutMs) {
  const std::string routed = RoutedIPv4Address();
  if (Reachable(routed)) return routed;
  auto named = RunBounded<std::vector<std::string>>(
      []() noexcept {
        try {
          return HostNameAddressesNow();
        } catch (...) {  // a thread of its own: nothing above to catch it
          return std::vector<std::string>();
        }
      },
      timeoutMs);
  return OutwardIPv4Address(routed, named ? *named : std::vector<std::string>());
}

int ResolveHostName(const std::string& host, std::string& buffer, size_t capacity, size_t* needed,
                    const NameLookup& lookup) {
  if (host.empty() || host.size() >= kHostBuffer || host.find('\0') != std::string::npos) return kPacNameNotResolved;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int numeric = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (numeric == 0) {
    freeaddrinfo(raw);
    if (host.size() + 1 > capacity) {
      if (needed) *needed = host.size() + 1;
      return kPacInsufficientBuffer;
    }
    buffer = host;
    return kPacOk;
  }
  // EAI_NONAME here only means the text is not numeric, so a lookup follows; any other failure
  // ends the call.
  if (numeric != EAI_NONAME) return numeric == EAI_MEMORY ? kPacOutOfMemory : kPacNameNotResolved;

  std::string dotted;
  const int rc = lookup ? lookup(host, dotted) : LookupIPv4Bounded(host, dotted, kDefaultLookupMs);
  if (rc != 0) return rc == EAI_MEMORY ? kPacOutOfMemory : kPacNameNotResolved;
  in_addr check{};
  // A lookup reply that is not dotted IPv4 is refused, whatever the lookup returned.
  if (inet_pton(AF_INET, dotted.c_str(), &check) != 1 || dotted.size() + 1 > capacity) return kPacNameNotResolved;
  buffer = dotted;
  return kPacOk;
}

namespace {

// One numeric address: family and its bytes in network order (4 or 16).
struct Numeric {
  int family = 0;
  unsigned char bytes[16] = {};
  size_t size() const { return family == AF_INET6 ? 16 : 4; }
};

std::optional<Numeric> ParseNumeric(const std::string& text) {
  Numeric n;
  if (inet_pton(AF_INET, text.c_str(), n.bytes) == 1) {
    n.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), n.bytes) == 1) {
    n.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return n;
}

std::string NumericText(const Numeric& n) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(n.family, n.bytes, text, sizeof text) ? std::string(text) : std::string();
}

// Joins entries by ";" while the whole stays within capacity.
std::string JoinWithin(const std::vector<std::string>& entries, size_t capacity) {
  std::string out;
  for (const std::string& e : entries) {
    const size_t grown = out.size() + (out.empty() ? 0 : 1) + e.size();
    if (grown > capacity) break;
    if (!out.empty()) out += ';';
    out += e;
  }
  return out;
}

// Whitespace is removed anywhere and empty entries are kept: "a;;b" gives three entries with an
// empty middle one, and "" gives one empty entry.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  for (char c : list) {
    if (c == ';') {
      entries.push_back(current);
      current.clear();
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      current += c;
    }
  }
  entries.push_back(current);
  return entries;
}

}  // namespace

// Duplicates are dropped across both families; the joined list has no length limit.
int LookupAllNow(const std::string& host, std::string& list) {
  int rc = 0;
  AddrInfoPtr found = ResolveStream(host, rc);
  if (rc != 0) return rc;
  std::vector<std::string> entries;
  for (const addrinfo* a = found.get(); a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(entries.begin(), entries.end(), text) == entries.end())
      entries.emplace_back(text);
  }
  if (entries.empty()) return EAI_NONAME;
  list = JoinWithin(entries, SIZE_MAX);
  return 0;
}

std::string ResolveHostNameEx(const std::string& host, size_t capacity, const NameLookup& lookupAll) {
  if (host.empty() || host.size() >= kHostBuffer || host.find('\0') != std::string::npos) return {};
  // Numeric text is returned as is; unlike ResolveHostName, capacity here counts no NUL.
  if (ParseNumeric(host)) return host.size() <= capacity ? host : std::string();
  std::string list;
  const int rc = lookupAll ? lookupAll(host, list) : LookupBounded(LookupAllNow, host, list, kDefaultLookupMs);
  if (rc != 0) return {};
  // Only addresses go back to the script, whatever the resolver said.
  std::vector<std::string> entries;
  for (const std::string& e : SplitList(list))
    if (ParseNumeric(e)) entries.push_back(e);
  return JoinWithin(entries, capacity);
}

bool IsInNetEx(const std::string& ip, const std::string& prefix) {
  const size_t slash = prefix.find('/');
  if (slash == std::string::npos) return false;
  const std::optional<Numeric> address = ParseNumeric(ip);
  const std::optional<Numeric> net = ParseNumeric(prefix.substr(0, slash));
  const std::string bitsText = prefix.substr(slash + 1);
  if (!address || !net || address->family != net->family || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most three digits, so stoi cannot overflow. "129" on an IPv4 address then fails the next
  // check, since 129 > 32.
  const size_t bits = static_cast<size_t>(std::stoi(bitsText));
  if (bits > address->size() * 8) return false;
  for (size_t i = 0; i < address->size(); ++i) {
    const size_t left = bits > i * 8 ? bits - i * 8 : 0;
    const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
    if ((address->bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<std::string> SortIpAddressList(const std::string& list) {
  std::vector<Numeric> addresses;
  for (const std::string& e : SplitList(list)) {
    const std::optional<Numeric> n = ParseNumeric(e);
    // Any entry that is not an address, including an empty one from "" or a trailing ";", rejects
    // the whole list.
    if (!n) return std::nullopt;
    addresses.push_back(*n);
  }
  // IPv6 sorts before IPv4, and within a family by ascending bytes. The stable sort keeps
  // duplicates, and the output text is inet_ntop's canonical form.
  std::stable_sort(addresses.begin(), addresses.end(), [](const Numeric& a, const Numeric& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return std::memcmp(a.bytes, b.bytes, a.size()) < 0;
  });
  std::vector<std::string> texts;
  for (const Numeric& n : addresses) texts.push_back(NumericText(n));
  return JoinWithin(texts, SIZE_MAX);
}

std::string MachineAddresses(size_t capacity) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::vector<std::string> entries;
  for (const ifaddrs* i = raw; i; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Numeric n;
    if (i->ifa_addr->sa_family == AF_INET) {
      n.family = AF_INET;
      std::memcpy(n.bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      // Loopback 127/8 and link-local 169.254/16 are skipped.
      if (n.bytes[0] == 127 || (n.bytes[0] == 169 && n.bytes[1] == 254)) continue;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      n.family = AF_INET6;
      std::memcpy(n.bytes, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      // The IPv6 loopback ::1 and link-local fe80::/10 are skipped.
      if (std::memcmp(n.bytes, kLoopback, 16) == 0 || (n.bytes[0] == 0xfe && (n.bytes[1] & 0xc0) == 0x80)) continue;
    } else {
      continue;
    }
    const std::string text = NumericText(n);
    if (!text.empty() && std::find(entries.begin(), entries.end(), text) == entries.end()) entries.push_back(text);
  }
  freeifaddrs(raw);
  return JoinWithin(entries, capacity);
}

bool IsResolvable(const std::string& host, const NameLookup& lookup) {
  std::string address;
  size_t needed = 0;
  // Numeric hosts count as resolvable without any lookup.
  return ResolveHostName(host, address, kHostBuffer, &needed, lookup) == kPacOk;
}

bool IsInNet(const std::string& address, const std::string& net, const std::string& mask) {
  in_addr a{}, n{}, m{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, net.c_str(), &n) != 1) return false;
  if (inet_pton(AF_INET, mask.c_str(), &m) != 1) m.s_addr = INADDR_NONE;
  return (a.s_addr & m.s_addr) == (n.s_addr & m.s_addr);
}

}  // namespace kovrax
