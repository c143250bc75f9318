// A TCP listener on 127.0.0.1 or [::1] (ephemeral port unless one is given) that runs a handler
// for each accepted connection on a thread of its own.
// Every wait is bounded; Stop (or the destructor) ends the accept loop, wakes the handlers by
// shutting their sockets down and joins every thread.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace kovrax::test {

class LoopbackAcceptor {
 public:
  // The handler gets the connected socket with send/receive time-outs of ioTimeout set; the
  // acceptor closes it when the handler returns.
  using Handler = std::function<void(int fd)>;
  explicit LoopbackAcceptor(Handler handler, int backlog = 16,
                            std::chrono::milliseconds ioTimeout = std::chrono::seconds(10), bool ipv6 = false,
                            int port = 0);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int Port() const { return port_; }
  void Stop();
  bool Stopping() const { return stop_.load(); }
  const std::atomic<bool>& StopFlag() const { return stop_; }
  int Accepted() const { return accepted_.load(); }
  // Waits up to timeout until at least n connections were accepted.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();

  Handler handler_;
  std::chrono::milliseconds ioTimeout_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptThread_;
};

}  // namespace kovrax::test
