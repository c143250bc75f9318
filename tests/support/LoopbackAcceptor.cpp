/*
 * Runs a loopback TCP server for tests: the constructor binds and starts one accept thread, which
 * polls the listening socket and starts a worker thread for each connection to run the handler.
 * Accepted sockets stay in open_ under mutex_ while their handler runs, so Stop can shut them down
 * and wake handlers blocked in I/O. Stop joins the accept thread before it touches workers_,
 * because only that thread appends to it, and without a lock.
 */
#include "support/LoopbackAcceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovrax::test {
namespace {

constexpr int kPollSliceMs = 50;

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(Handler handler, int backlog, std::chrono::milliseconds ioTimeout, bool ipv6,
                                   int port)
    : handler_(std::move(handler)), ioTimeout_(ioTimeout) {
  // Handlers that write to a peer that has gone then get an error instead of ending the test
  // process.
  IgnoreSigpipe();
  listenFd_ = ipv6 ? ListenLoopback6(port, backlog, &port_) : ListenLoopback(port, backlog, &port_);
  if (listenFd_ < 0) throw std::runtime_error("test server: bind/listen");
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { Stop(); }

void LoopbackAcceptor::Stop() {
  // A second call only waits for the accept thread; the first call does the whole teardown.
  if (stop_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  close(listenFd_);
  listenFd_ = -1;
}

bool LoopbackAcceptor::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void LoopbackAcceptor::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms poll slice bounds how long a set stop_ takes to end the loop.
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetSocketTimeouts(fd, ioTimeout_);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.insert(fd);
    }
    accepted_.fetch_add(1);
    workers_.emplace_back([this, fd] {
      try {
        if (handler_) handler_(fd);
      } catch (...) {
        // A failing handler ends its own connection only.
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased before close, so Stop never shuts down a descriptor number that may already be in
        // use again.
        open_.erase(fd);
      }
      close(fd);
    });
  }
}

}  // namespace kovrax::test
