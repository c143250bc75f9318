// The TCP connection to the ballot server: directly, through an HTTP CONNECT tunnel or through a
// SOCKS 4 proxy, as proxy discovery decides. A ballot's Connect_socket is this with the
// worker's settings, the request's version and the status channel.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/Settings.h"

namespace kovrax {

// A dead server or proxy must not hold the gateway for ever: connecting may take this long, and
// afterwards every single send or receive on the server socket (the TLS exchange with the ballot
// server included) gives up after the I/O time-out.
constexpr std::chrono::milliseconds kServerConnectTimeout{30000};
constexpr std::chrono::milliseconds kServerIoTimeout{30000};

// Same contract as DiscoverProxy.
using ProxyDiscoveryFn = std::function<int(const TSettings& settings, const std::string& url, const std::string& host,
                                           std::string& proxyText)>;

// One address of a host, as the resolver gives it, with the port set.
struct HostAddress {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

// Every address of host (both families) in the resolver's order, port set; none when it has none.
using ResolveFn = std::function<std::vector<HostAddress>(const std::string& host, unsigned short port)>;
std::vector<HostAddress> ResolveHost(const std::string& host, unsigned short port);

// "1.2.3.4:443" or "[::1]:443".
std::string AddressText(const HostAddress& address);

// Between starting the attempt on one address and on the next, as RFC 8305 advises.
constexpr std::chrono::milliseconds kConnectAttemptDelay{250};

// What connecting needs from the worker.
struct ServerLink {
  const TSettings* Settings = nullptr;               // for proxy discovery; null means defaults
  std::string RequestVersion = "HTTP/1.1";           // the browser request's version, repeated in CONNECT
  std::function<void(const std::string&)> PostText;  // status texts (UTF-8, prefix included)
  ProxyDiscoveryFn Discover;                         // empty: DiscoverProxy
  std::chrono::milliseconds ConnectTimeout = kServerConnectTimeout;
  std::chrono::milliseconds IoTimeout = kServerIoTimeout;
  int WakeFd = -1;    // readable once the worker is being stopped: the waits here end with 1003
  ResolveFn Resolve;  // empty: ResolveHost
  std::chrono::milliseconds AttemptDelay = kConnectAttemptDelay;
};

// The ballot server's host and port, parsed once from the address that passed the check and
// used for everything that names the server afterwards (connection, CONNECT line, SOCKS request,
// server name, host-name check, "Host").
struct ServerEndpoint {
  std::string Host;
  unsigned short Port = 443;
  // What proxy discovery (and a PAC script) is asked about: the scheme and the host, without
  // port or path, as the connection has always asked.
  std::string DiscoveryUrl() const { return "https://" + Host; }
};

// "host" or "host:port" (port 443 by default; the port's text as the settings read numbers,
// whose low 16 bits must not be all ones). A host holding anything but letters, digits, ".",
// "-" and "_" is refused as well. Raises 1006 naming site::kConnectSocket.
ServerEndpoint ParseServerEndpoint(const std::string& hostport);

// Connects socket (a stream socket, not yet connected) to the server. The server (or the proxy)
// is reached on every address its name has, IPv6 first and the families taking turns; a new
// attempt starts each AttemptDelay (at once when one fails) and the first to connect wins, all
// within the connect time-out. The winner takes the socket's descriptor number, its options
// (linger, no delay) and its flags, and its address goes to the status texts. Through a proxy
// the server's name is never needed here: CONNECT carries the name, and SOCKS carries it (4a)
// when the name has no IPv4 address here. On return the socket carries a clean byte stream to
// the server, with the I/O time-out set on it. Raises KovraException naming
// site::kConnectSocket; the socket is then left open in whatever state it reached.
// A CONNECT request names the HTTP version of the browser's request only when that is
// "HTTP/1.0", else "HTTP/1.1".
void ConnectServerSocket(int socket, const ServerEndpoint& server, const ServerLink& link);
// The same after ParseServerEndpoint(hostport).
void ConnectServerSocket(int socket, const std::string& hostport, const ServerLink& link);

// The proxy text "host:port": host before the first ':', then a decimal port that fits 16 bits
// (what follows the digits is ignored). Raises 1022 naming site::kConnectSocket.
void ParseProxyText(const std::string& proxyText, std::string& host, unsigned short& port);

// The proxy's reply to CONNECT as it arrives, kept in a buffer of one line (256 bytes): lines up
// to the first empty one, the tunnel granted by a status line "HTTP/1.1 200 " or "HTTP/1.0 200 "
// before it. A line that fills the buffer, or more than 16 KiB in all, overflows.
class ConnectReplyReader {
 public:
  enum class State { More, Granted, Refused, Overflow };
  static constexpr size_t kBufferSize = 256;
  static constexpr size_t kMaxReply = 16 * 1024;

  // Where the next bytes go and how many fit (0: the buffer is full).
  char* Space() { return buf_ + len_; }
  size_t Room() const { return kBufferSize - len_; }
  // n bytes (at most Room()) were put at Space().
  State Took(size_t n);

 private:
  char buf_[kBufferSize] = {};
  size_t len_ = 0;
  size_t total_ = 0;
  bool granted_ = false;
};

// The 8 bytes of a SOCKS 4 reply: granted (result 90) with a version byte of 0 or 4.
bool Socks4Granted(const unsigned char (&reply)[8]);

// The SOCKS request for host:port: SOCKS 4 with the first IPv4 address among addresses, else
// SOCKS 4a (address 0.0.0.1) with the name after the empty user id.
std::string Socks4Request(const std::string& host, unsigned short port, const std::vector<HostAddress>& addresses);

}  // namespace kovrax
