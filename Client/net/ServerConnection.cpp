#include "net/ServerConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/KovraException.h"
#include "base/Text.h"
#include "net/ProxyDiscovery.h"

namespace kovrax {
namespace {

constexpr const char* kFunc = "TActiveXThread::Connect_socket";
constexpr size_t kReplyBufferSize = ConnectReplyReader::kBufferSize;

// Fixed raise sites of Connect_socket.
// clang-format off
enum Site : int {
  kLineEmptyAddress = 1805, kLineBadHost = 1807, kLineBadPort = 1812, kLineTimeouts = 1820,
  kLineDirectRefused = 1826, kLineDirectConnect = 1828, kLineStopped = 1831, kLineProxyNoColon = 1840,
  kLineProxyBadPort = 1843, kLineProxyRefused = 1850, kLineProxyConnect = 1852, kLineConnectTooLong = 1858,
  kLineConnectSend = 1861, kLineConnectRecv = 1868, kLineConnectDenied = 1874, kLineSocksSend = 1890,
  kLineSocksRecv = 1894, kLineSocksDenied = 1897
};
// clang-format on

void SetIoTimeout(int sock, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    KOVRA_RAISE_CALL("setsockopt", kLineTimeouts, kFunc);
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
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) KOVRA_RAISE(MsgTerminated, kLineStopped, kFunc);
    return true;
  }
}

// The socket non-blocking for as long as this lives; its own flags come back on every way out.
class NonBlocking {
 public:
  explicit NonBlocking(int sock) : sock_(sock), flags_(fcntl(sock, F_GETFL, 0)) {
    ok_ = flags_ >= 0 && fcntl(sock, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~NonBlocking() {
    if (ok_) fcntl(sock_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  bool Ok() const { return ok_; }

 private:
  int sock_;
  int flags_;
  bool ok_ = false;
};

// Where a failed connection is reported: the refusal (nobody answers) and the failed call.
struct ConnectSites {
  Msg refused;
  int refusedLine;
  int callLine;
};

// Errors that mean "nobody answers at that address" rather than a fault of ours.
bool RefusedOrUnreachable(int err) {
  return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
}

// The error of a connect() bounded by the link's connect time-out; ETIMEDOUT when it ran out.
int ConnectError(int sock, const sockaddr_in& sa, const ServerLink& link) {
  NonBlocking nonBlocking(sock);
  if (!nonBlocking.Ok()) return errno ? errno : EBADF;
  if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (!WaitFor(sock, POLLOUT, link.ConnectTimeout, link.WakeFd)) return ETIMEDOUT;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  return soErr;
}

// Connects sock to address:port (network order address) or raises at the given sites.
void ConnectTo(int sock, unsigned int address, unsigned short port, const ServerLink& link, const ConnectSites& at) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  const int err = ConnectError(sock, sa, link);
  if (err == 0) return;
  if (RefusedOrUnreachable(err)) KOVRA_RAISE(at.refused, at.refusedLine, kFunc);
  KOVRA_RAISE_CALL("connect", at.callLine, kFunc);
}

void ConnectToProxy(int sock, const std::string& proxyText, const ServerLink& link) {
  std::string host;
  unsigned short port = 0;
  ParseProxyText(proxyText, host, port);
  ConnectTo(sock, ResolveIPv4(host), port, link, {MsgProxyUnreachable, kLineProxyRefused, kLineProxyConnect});
}

// Reads the proxy's reply to CONNECT up to its empty line; true when a status line granted the tunnel.
bool ReadConnectReply(int sock, const ServerLink& link) {
  ConnectReplyReader reader;
  for (;;) {
    // A line that fills the whole buffer leaves no room to receive more.
    if (reader.Room() == 0) KOVRA_RAISE_CALL("recv", kLineConnectRecv, kFunc);
    const ssize_t got =
        WaitFor(sock, POLLIN, link.IoTimeout, link.WakeFd) ? recv(sock, reader.Space(), reader.Room(), 0) : -1;
    if (got <= 0) KOVRA_RAISE_CALL("recv", kLineConnectRecv, kFunc);
    switch (reader.Took(static_cast<size_t>(got))) {
      case ConnectReplyReader::State::Granted: return true;
      case ConnectReplyReader::State::Refused: return false;
      case ConnectReplyReader::State::Overflow: KOVRA_RAISE_CALL("recv", kLineConnectRecv, kFunc);
      case ConnectReplyReader::State::More: break;
    }
  }
}

void OpenConnectTunnel(int sock, const std::string& host, unsigned short port, const ServerLink& link) {
  // The browser's version text is whatever it sent; only a version a proxy knows goes on.
  const char* version = link.RequestVersion == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
  const std::string request = "CONNECT " + host + ":" + std::to_string(port) + " " + version + "\r\n\r\n";
  // The request and the reply share one fixed buffer; what does not fit is refused up front.
  if (request.size() > kReplyBufferSize) KOVRA_RAISE(MsgBadServerAddress, kLineConnectTooLong, kFunc);
  const ssize_t sent = send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent < static_cast<ssize_t>(request.size())) KOVRA_RAISE_CALL("send", kLineConnectSend, kFunc);
  if (!ReadConnectReply(sock, link)) KOVRA_RAISE(MsgProxyRefused, kLineConnectDenied, kFunc);
}

void OpenSocks4(int sock, const std::string& host, unsigned short port, const ServerLink& link) {
  const unsigned int address = ResolveIPv4(host);  // network order already
  unsigned char request[9];
  request[0] = 4;
  request[1] = 1;
  request[2] = static_cast<unsigned char>(port >> 8);
  request[3] = static_cast<unsigned char>(port & 0xFF);
  std::memcpy(request + 4, &address, 4);
  request[8] = 0;
  if (send(sock, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
    KOVRA_RAISE_CALL("send", kLineSocksSend, kFunc);
  // The reply is a fixed 8 bytes; TCP may hand it over in pieces, so wait for all of them.
  unsigned char reply[8];
  size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n =
        WaitFor(sock, POLLIN, link.IoTimeout, link.WakeFd) ? recv(sock, reply + got, sizeof reply - got, 0) : -1;
    if (n <= 0) KOVRA_RAISE_CALL("recv", kLineSocksRecv, kFunc);
    got += static_cast<size_t>(n);
  }
  if (Socks4Granted(reply)) return;
  KOVRA_RAISE(MsgProxyUnreachable, kLineSocksDenied, kFunc);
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
  if (colon == std::string::npos) KOVRA_RAISE(MsgBadProxyAddress, kLineProxyNoColon, kFunc);
  const std::string_view rest = std::string_view(proxyText).substr(colon + 1);
  const std::optional<unsigned long long> value =
      text::ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), 0xFFFF);
  if (!value) KOVRA_RAISE(MsgBadProxyAddress, kLineProxyBadPort, kFunc);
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
  if (hostport.empty()) KOVRA_RAISE(MsgBadServerAddress, kLineEmptyAddress, kFunc);
  ServerEndpoint server;
  const size_t colon = hostport.find(':');
  if (colon != std::string::npos) {
    // Not a number reads as -1, whose low 16 bits are all ones like 65535 itself.
    const unsigned int value = static_cast<unsigned int>(TSettings::ToInt(hostport.substr(colon + 1), -1)) & 0xFFFFu;
    if (value == 0xFFFFu) KOVRA_RAISE(MsgBadServerAddress, kLineBadPort, kFunc);
    server.Port = static_cast<unsigned short>(value);
  }
  server.Host = hostport.substr(0, colon);
  // The host goes into a CONNECT line, the server name and "Host": only a host name's bytes.
  if (!IsHostNameText(server.Host)) KOVRA_RAISE(MsgBadServerAddress, kLineBadHost, kFunc);
  return server;
}

unsigned int ResolveIPv4(const std::string& host) {
  in_addr_t a = inet_addr(host.c_str());
  if (a != INADDR_NONE) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return INADDR_NONE;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return a;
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
  const int kind = link.Discover ? link.Discover(settings, "https://" + host, host, proxyText)
                                 : DiscoverProxy(settings, "https://" + host, host, proxyText, link.PostText);

  SetIoTimeout(sock, link.IoTimeout);
  auto post = [&link](Msg number, const std::string& arg) {
    if (link.PostText) link.PostText("B: " + FmtLoadStr(number, {arg}));
  };

  switch (kind) {
    case ProxyHttps:
      post(MsgUsingHttpsProxy, proxyText);
      ConnectToProxy(sock, proxyText, link);
      OpenConnectTunnel(sock, host, port, link);
      return;
    case ProxySocks:
      post(MsgUsingSocksProxy, proxyText);
      ConnectToProxy(sock, proxyText, link);
      OpenSocks4(sock, host, port, link);
      return;
    default: ConnectTo(sock, ResolveIPv4(host), port, link, {MsgTargetRefused, kLineDirectRefused, kLineDirectConnect});
  }
}

}  // namespace kovrax
