// What the proxy doubles share: a loopback acceptor that hands every connection to the proxy's
// own Serve, a reply chosen at construction, the requests seen, and the tunnel to 127.0.0.1.
// Whatever host a request names, a granted tunnel leads to 127.0.0.1 (at the requested port,
// or at forwardPort when set), so names like the ballot host work without DNS.
#pragma once
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackAcceptor.h"

namespace kovrax::test {

template <class ReplyKind, class RequestKind>
class ProxyDouble {
 public:
  using Reply = ReplyKind;
  using Request = RequestKind;

  ProxyDouble(const ProxyDouble&) = delete;
  ProxyDouble& operator=(const ProxyDouble&) = delete;

  int Port() const { return acceptor_->Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // The requests received, in order of arrival.
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void Stop() { acceptor_->Stop(); }

 protected:
  // serve runs on the connection's own thread; it may use only what this base holds.
  ProxyDouble(Reply reply, int forwardPort, std::function<void(int fd)> serve)
      : reply_(reply), forwardPort_(forwardPort), acceptor_(std::make_unique<LoopbackAcceptor>(std::move(serve))) {}
  ~ProxyDouble() { Stop(); }

  void Record(Request request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  bool Stopping() const { return acceptor_->Stopping(); }
  // Keeps the connection open without a word until the double stops.
  void HoldUntilStopped() const {
    while (!Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The socket to the tunnel's end for a request that named requestedPort; -1 when none answers.
  int ConnectUpstream(int requestedPort) const {
    const int port = forwardPort_ ? forwardPort_ : requestedPort;
    return port > 0 ? ConnectLoopback(port) : -1;
  }
  // Once the grant went out, carries bytes both ways until either side ends; closes upstream.
  void Tunnel(int fd, int upstream, bool granted) const {
    if (granted) Pump(fd, upstream, acceptor_->StopFlag());
    close(upstream);
  }

  const Reply reply_;

 private:
  const int forwardPort_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::unique_ptr<LoopbackAcceptor> acceptor_;
};

}  // namespace kovrax::test
