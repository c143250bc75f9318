// Sockets on 127.0.0.1 for tests, on either end of a connection; every wait is bounded.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kovrax::test {

// An owned socket, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A socket listening on 127.0.0.1:port (0: any free port), or -1 when the port cannot be had;
// *boundPort gets the port in use.
int ListenLoopback(int port, int backlog, int* boundPort = nullptr);
// The same on [::1] (IPv6 only); port 0 takes an ephemeral one.
int ListenLoopback6(int port, int backlog, int* boundPort = nullptr);
// A listening socket on 127.0.0.1:port, or none when the port is taken.
Fd ListenOn(int port);
// A listening socket on 127.0.0.1 that never accepts; with backlog 0 its queue fills after one
// connection, and later connection attempts get no answer at all (a dead host, on loopback).
class SilentListener {
 public:
  // On 127.0.0.1, or on [::1] (at port, 0 for an ephemeral one).
  explicit SilentListener(bool ipv6 = false, int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }
  // Fills the accept queue so that the next connect gets no answer; false if that cannot be done.
  bool FillQueue(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 where nothing listens (bound once and released).
int UnusedLoopbackPort();
// A random base for a range of dynamic ports ("-N"), so that test programs running side by side
// rarely meet.
int RandomPortBase();

// Connects to 127.0.0.1:port; the socket, or -1 after timeout or refusal.
int ConnectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
inline Fd Connect(int port) { return Fd(ConnectLoopback(port)); }

void SetSocketTimeouts(int fd, std::chrono::milliseconds timeout);
bool SendAll(int fd, const void* data, size_t size);
bool SendAll(int fd, const std::string& text);
// Reads exactly size bytes (false on end of stream, error or time-out).
bool RecvExact(int fd, void* data, size_t size);
// Reads up to and including the first "\r\n\r\n" (at most maxBytes); bytes after it go to *rest.
bool RecvHeader(int fd, std::string& header, std::string* rest, size_t maxBytes = 8192);
// Copies bytes both ways until either side ends, stop is set, or nothing moves for idle.
void Pump(int a, int b, const std::atomic<bool>& stop, std::chrono::milliseconds idle = std::chrono::seconds(10));
// Ignores SIGPIPE in the whole process: a peer that went away must be an error, not the end.
void IgnoreSigpipe();

struct Received {
  std::string bytes;
  bool closed = false;  // the peer closed (orderly or by reset) within the time
};
// Reads until the peer closes, or until the time is up.
Received ReadUntilClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// One request on a new connection: everything the peer sends back until it closes. Nothing
// when the connection fails.
Received Exchange(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kovrax::test
