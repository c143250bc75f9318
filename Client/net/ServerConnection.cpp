#include "net/ServerConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "net/ProxyDiscovery.h"

namespace kovrax {
namespace {

constexpr size_t kReplyBufferSize = ConnectReplyReader::kBufferSize;

// Addresses tried for one name at most: a resolver's answer is the network's word.
constexpr size_t kMaxAddresses = 16;

void SetIoTimeout(int sock, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    KOVRA_RAISE_CALL("setsockopt", site::kConnectSocketTimeouts);
}

// Waits until sock is ready for events or the time-out passes (false). A stop of the worker
// ends the wait with 1003.
bool WaitFor(int sock, short events, std::chrono::milliseconds timeout, int wakeFd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
    const int r = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the socket call itself report the fault
    if (r == 0) return false;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) KOVRA_RAISE(MsgTerminated, site::kConnectSocketStopped);
    return true;
  }
}

// Where a failed connection is reported: the refusal (nobody answers) and the failed call.
struct ConnectSites {
  Msg refused;
  RaiseSite refusedAt;
  RaiseSite callAt;
};

// Errors that mean "nobody answers at that address" rather than a fault of ours.
bool RefusedOrUnreachable(int err) {
  return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
}

// IPv6 first, then the families taking turns, each in the resolver's order (RFC 8305, 4).
std::vector<HostAddress> InTurns(const std::vector<HostAddress>& addresses) {
  std::vector<HostAddress> v6, v4, out;
  for (const HostAddress& a : addresses) (a.Addr.ss_family == AF_INET6 ? v6 : v4).push_back(a);
  for (size_t i = 0; i < std::max(v6.size(), v4.size()) && out.size() < kMaxAddresses; ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size() && out.size() < kMaxAddresses) out.push_back(v4[i]);
  }
  return out;
}

// The options the caller gave its socket, carried over to the one that wins.
struct SocketTraits {
  linger lingerValue{};
  bool hasLinger = false;
  int noDelay = 0;
  bool hasNoDelay = false;
  int flags = 0;
  bool closeOnExec = true;

  explicit SocketTraits(int sock) {
    socklen_t len = sizeof lingerValue;
    hasLinger = getsockopt(sock, SOL_SOCKET, SO_LINGER, &lingerValue, &len) == 0;
    len = sizeof noDelay;
    hasNoDelay = getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0;
    flags = std::max(fcntl(sock, F_GETFL, 0), 0);
    const int fdFlags = fcntl(sock, F_GETFD, 0);
    closeOnExec = fdFlags < 0 || (fdFlags & FD_CLOEXEC) != 0;
  }
  void ApplyTo(int sock) const {
    if (hasLinger) setsockopt(sock, SOL_SOCKET, SO_LINGER, &lingerValue, sizeof lingerValue);
    if (hasNoDelay) setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  }
};

// Attempts under way, closed when this goes unless one was taken.
struct Attempts {
  std::vector<std::pair<int, size_t>> open;  // descriptor, index of its address
  ~Attempts() {
    for (const auto& a : open) close(a.first);
  }
};

// Connects to one of addresses as RFC 8305 describes; the winner is moved onto sock's number.
// The error of the last attempt when none connected (ETIMEDOUT when time ran out first, and
// EHOSTUNREACH when there was no address at all); on success 0 and used is set.
int ConnectAny(int sock, const std::vector<HostAddress>& addresses, const ServerLink& link, HostAddress& used) {
  const std::vector<HostAddress> order = InTurns(addresses);
  if (order.empty()) return EHOSTUNREACH;
  const SocketTraits traits(sock);
  const auto deadline = std::chrono::steady_clock::now() + link.ConnectTimeout;
  auto nextStart = std::chrono::steady_clock::now();
  size_t next = 0;
  int lastError = ETIMEDOUT;
  Attempts attempts;
  int winner = -1;
  while (winner < 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    if (next < order.size() && now >= nextStart) {
      const HostAddress& a = order[next++];
      const int fd = socket(a.Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      traits.ApplyTo(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) == 0) {
        winner = fd;
        used = a;
        break;
      }
      if (errno != EINPROGRESS) {
        lastError = errno;
        close(fd);
        continue;  // the next address at once
      }
      attempts.open.emplace_back(fd, next - 1);
      nextStart = now + link.AttemptDelay;
    }
    if (attempts.open.empty()) {
      if (next >= order.size()) return lastError;
      continue;
    }
    auto until = deadline;
    if (next < order.size()) until = std::min(until, nextStart);
    const long long wait =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
    std::vector<pollfd> p;
    for (const auto& a : attempts.open) p.push_back({a.first, POLLOUT, 0});
    if (link.WakeFd >= 0) p.push_back({link.WakeFd, POLLIN, 0});
    const int r = poll(p.data(), p.size(), static_cast<int>(std::min<long long>(wait, 1 << 30)));
    if (r < 0 && errno != EINTR) return errno;
    if (r <= 0) continue;
    if (link.WakeFd >= 0 && (p.back().revents & POLLIN)) KOVRA_RAISE(MsgTerminated, site::kConnectSocketStopped);
    for (size_t i = 0; i < attempts.open.size();) {
      if (p[i].revents == 0) {
        ++i;
        continue;
      }
      const int fd = attempts.open[i].first;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr == 0) {
        winner = fd;
        used = order[attempts.open[i].second];
        attempts.open.erase(attempts.open.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      lastError = soErr;
      close(fd);
      attempts.open.erase(attempts.open.begin() + static_cast<std::ptrdiff_t>(i));
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(i));
      nextStart = std::chrono::steady_clock::now();  // a failure starts the next one at once
    }
  }
  // The caller's descriptor number now names the connected socket, with the caller's flags.
  const bool moved = dup3(winner, sock, traits.closeOnExec ? O_CLOEXEC : 0) >= 0;
  const int err = moved ? 0 : errno;
  close(winner);
  if (!moved) return err;
  fcntl(sock, F_SETFL, traits.flags);
  return 0;
}

// Connects sock to host:port on any of its addresses or raises at the given sites; the address
// used goes to the status texts with the entry given.
void ConnectTo(int sock, const std::string& host, unsigned short port, const ServerLink& link, const ConnectSites& at,
               Msg usedText, const std::string& shownName) {
  const std::vector<HostAddress> addresses = link.Resolve ? link.Resolve(host, port) : ResolveHost(host, port);
  HostAddress used;
  const int err = ConnectAny(sock, addresses, link, used);
  if (err == 0) {
    if (link.PostText) link.PostText("B: " + FmtLoadStr(usedText, {shownName, AddressText(used)}));
    return;
  }
  if (RefusedOrUnreachable(err)) KOVRA_RAISE(at.refused, at.refusedAt);
  KOVRA_RAISE_CALL("connect", at.callAt);
}

void ConnectToProxy(int sock, const std::string& proxyText, const ServerLink& link) {
  std::string host;
  unsigned short port = 0;
  ParseProxyText(proxyText, host, port);
  ConnectTo(sock, host, port, link,
            {MsgProxyUnreachable, site::kConnectSocketProxyRefused, site::kConnectSocketProxyConnect},
            MsgProxyAddressUsed, host + ":" + std::to_string(port));
}

// Reads the proxy's reply to CONNECT up to its empty line; true when a status line granted the tunnel.
bool ReadConnectReply(int sock, const ServerLink& link) {
  ConnectReplyReader reader;
  for (;;) {
    // A line that fills the whole buffer leaves no room to receive more.
    if (reader.Room() == 0) KOVRA_RAISE_CALL("recv", site::kConnectSocketConnectRecv);
    const ssize_t got =
        WaitFor(sock, POLLIN, link.IoTimeout, link.WakeFd) ? recv(sock, reader.Space(), reader.Room(), 0) : -1;
    if (got <= 0) KOVRA_RAISE_CALL("recv", site::kConnectSocketConnectRecv);
    switch (reader.Took(static_cast<size_t>(got))) {
      case ConnectReplyReader::State::Granted: return true;
      case ConnectReplyReader::State::Refused: return false;
      case ConnectReplyReader::State::Overflow: KOVRA_RAISE_CALL("recv", site::kConnectSocketConnectRecv);
      case ConnectReplyReader::State::More: break;
    }
  }
}

void OpenConnectTunnel(int sock, const std::string& host, unsigned short port, const ServerLink& link) {
  // The browser's version text is whatever it sent; only a version a proxy knows goes on.
  const char* version = link.RequestVersion == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
  const std::string request = "CONNECT " + host + ":" + std::to_string(port) + " " + version + "\r\n\r\n";
  // The request and the reply share one fixed buffer; what does not fit is refused up front.
  if (request.size() > kReplyBufferSize) KOVRA_RAISE(MsgBadServerAddress, site::kConnectSocketConnectTooLong);
  const ssize_t sent = send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent < static_cast<ssize_t>(request.size())) KOVRA_RAISE_CALL("send", site::kConnectSocketConnectSend);
  if (!ReadConnectReply(sock, link)) KOVRA_RAISE(MsgProxyRefused, site::kConnectSocketConnectDenied);
}

void OpenSocks4(int sock, const std::string& host, unsigned short port, const ServerLink& link) {
  const std::string request =
      Socks4Request(host, port, link.Resolve ? link.Resolve(host, port) : ResolveHost(host, port));
  if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    KOVRA_RAISE_CALL("send", site::kConnectSocketSocksSend);
  // The reply is a fixed 8 bytes; TCP may hand it over in pieces, so wait for all of them.
  unsigned char reply[8];
  size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n =
        WaitFor(sock, POLLIN, link.IoTimeout, link.WakeFd) ? recv(sock, reply + got, sizeof reply - got, 0) : -1;
    if (n <= 0) KOVRA_RAISE_CALL("recv", site::kConnectSocketSocksRecv);
    got += static_cast<size_t>(n);
  }
  if (Socks4Granted(reply)) return;
  KOVRA_RAISE(MsgProxyUnreachable, site::kConnectSocketSocksDenied);
}

bool IsHostNameText(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '.' && c != '-' &&
        c != '_')
      return false;
  return true;
}

}  // namespace

void ParseProxyText(const std::string& proxyText, std::string& host, unsigned short& port) {
  const size_t colon = proxyText.find(':');
  if (colon == std::string::npos) KOVRA_RAISE(MsgBadProxyAddress, site::kConnectSocketProxyNoColon);
  const std::string_view rest = std::string_view(proxyText).substr(colon + 1);
  const std::optional<unsigned long long> value =
      text::ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), 0xFFFF);
  if (!value) KOVRA_RAISE(MsgBadProxyAddress, site::kConnectSocketProxyBadPort);
  host = proxyText.substr(0, colon);
  port = static_cast<unsigned short>(*value);
}

ConnectReplyReader::State ConnectReplyReader::Took(size_t n) {
  n = std::min(n, Room());
  len_ += n;
  total_ += n;
  // Every byte received belongs to its line, a zero byte too: a line is never read as shorter
  // than it came.
  for (;;) {
    const std::string_view text(buf_, len_);
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    const std::string_view line = text.substr(0, lf + 1);
    if (line == "\n" || line == "\r\n") return granted_ ? State::Granted : State::Refused;
    if (line.starts_with("HTTP/1.1 200 ") || line.starts_with("HTTP/1.0 200 ")) granted_ = true;
    std::memmove(buf_, buf_ + lf + 1, len_ - (lf + 1));
    len_ -= lf + 1;
  }
  return total_ > kMaxReply ? State::Overflow : State::More;
}

bool Socks4Granted(const unsigned char (&reply)[8]) {
  // SOCKS 4 servers put 0 in the version byte of the reply; some echo 4.
  return (reply[0] == 0 || reply[0] == 4) && reply[1] == 90;
}

ServerEndpoint ParseServerEndpoint(const std::string& hostport) {
  if (hostport.empty()) KOVRA_RAISE(MsgBadServerAddress, site::kConnectSocketEmptyAddress);
  ServerEndpoint server;
  const size_t colon = hostport.find(':');
  if (colon != std::string::npos) {
    // Not a number reads as -1, whose low 16 bits are all ones like 65535 itself.
    const unsigned int value = static_cast<unsigned int>(TSettings::ToInt(hostport.substr(colon + 1), -1)) & 0xFFFFu;
    if (value == 0xFFFFu) KOVRA_RAISE(MsgBadServerAddress, site::kConnectSocketBadPort);
    server.Port = static_cast<unsigned short>(value);
  }
  server.Host = hostport.substr(0, colon);
  // The host goes into a CONNECT line, the server name and "Host": only a host name's bytes.
  if (!IsHostNameText(server.Host)) KOVRA_RAISE(MsgBadServerAddress, site::kConnectSocketBadHost);
  return server;
}

std::vector<HostAddress> ResolveHost(const std::string& host, unsigned short port) {
  std::vector<HostAddress> out;
  if (host.empty() || host.find('\0') != std::string::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addr == nullptr ||
        ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    HostAddress a;
    std::memcpy(&a.Addr, ai->ai_addr, ai->ai_addrlen);
    a.Len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

std::string AddressText(const HostAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  char port[8] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.Addr), address.Len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return address.Addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

std::string Socks4Request(const std::string& host, unsigned short port, const std::vector<HostAddress>& addresses) {
  std::string request = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  for (const HostAddress& a : addresses) {
    if (a.Addr.ss_family != AF_INET) continue;
    const in_addr ip = reinterpret_cast<const sockaddr_in*>(&a.Addr)->sin_addr;
    request.append(reinterpret_cast<const char*>(&ip), 4);
    request.push_back('\0');  // the empty user id
    return request;
  }
  // No IPv4 address here: the proxy resolves the name (SOCKS 4a).
  request.append({0, 0, 0, 1, 0});
  request += host;
  request.push_back('\0');
  return request;
}

void ConnectServerSocket(int sock, const std::string& hostport, const ServerLink& link) {
  ConnectServerSocket(sock, ParseServerEndpoint(hostport), link);
}

void ConnectServerSocket(int sock, const ServerEndpoint& server, const ServerLink& link) {
  const std::string& host = server.Host;
  const unsigned short port = server.Port;
  std::string proxyText;
  static const TSettings kNoSettings{};
  const TSettings& settings = link.Settings ? *link.Settings : kNoSettings;
  const std::string url = server.DiscoveryUrl();
  const int kind = link.Discover ? link.Discover(settings, url, host, proxyText)
                                 : DiscoverProxy(settings, url, host, proxyText, link.PostText);

  auto post = [&link](Msg number, const std::string& arg) {
    if (link.PostText) link.PostText("B: " + FmtLoadStr(number, {arg}));
  };

  // The time-outs go on the socket that won, which takes the descriptor's number.
  switch (kind) {
    case ProxyHttps:
      post(MsgUsingHttpsProxy, proxyText);
      ConnectToProxy(sock, proxyText, link);
      SetIoTimeout(sock, link.IoTimeout);
      OpenConnectTunnel(sock, host, port, link);
      return;
    case ProxySocks:
      post(MsgUsingSocksProxy, proxyText);
      ConnectToProxy(sock, proxyText, link);
      SetIoTimeout(sock, link.IoTimeout);
      OpenSocks4(sock, host, port, link);
      return;
    default:
      ConnectTo(sock, host, port, link,
                {MsgTargetRefused, site::kConnectSocketDirectRefused, site::kConnectSocketDirectConnect},
                MsgServerAddressUsed, host + ":" + std::to_string(port));
      SetIoTimeout(sock, link.IoTimeout);
  }
}

}  // namespace kovrax
