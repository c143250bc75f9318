/*
 * Finds the uid that owns the other end of a loopback TCP connection by asking the kernel's socket
 * diagnostics over a netlink socket. LoopbackPeerUid reads both addresses of the connection.
 * FillId turns them into the identity of the peer's own socket, whose source is our peer and whose
 * destination is us. One SOCK_DIAG_BY_FAMILY request then asks for exactly that socket. The answer
 * is awaited for at most kAnswerMs, and the first message with matching ports gives the uid; Fd
 * closes the netlink socket on every return.
 */
#include "platform/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovrax::platform {
namespace {

// Milliseconds poll waits for the kernel's answer; when it runs out, the uid stays unknown.
constexpr int kAnswerMs = 1000;

// The peer's socket is the one whose source is our peer address and whose destination is us.
bool FillId(inet_diag_sockid& id, const sockaddr_storage& local, const sockaddr_storage& peer) {
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    // Ports and addresses are copied as they are stored, in network byte order, which is the order
    // the diagnostics identity holds them in.
    id.idiag_sport = p.sin_port;
    id.idiag_dport = l.sin_port;
    std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    id.idiag_sport = p.sin6_port;
    id.idiag_dport = l.sin6_port;
    std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    return true;
  }
  // Any other family has no TCP socket to name, so the look-up ends with nothing.
  return false;
}

// Owns one descriptor and closes it when it goes out of scope; copying is deleted so that it is
// closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> LoopbackPeerUid(int connectedSocket) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  // A socket that is not connected, or whose two ends belong to different families, has no peer to
  // look up.
  if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      local.ss_family != peer.ss_family)
    return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<__u8>(local.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is requested, so the peer's socket is found whatever state it is in.
  query.request.idiag_states = ~0U;
  // With the cookie left unknown, the kernel matches on addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!FillId(query.request.id, local, peer)) return std::nullopt;

  Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query))
    return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  pollfd ready{diag.get(), POLLIN, 0};
  int r;
  // Interrupted waits are retried; a time-out (0) or an error ends the look-up with nothing.
  do r = poll(&ready, 1, kAnswerMs);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return std::nullopt;
  const ssize_t received = recv(diag.get(), answer, sizeof answer, 0);
  if (received <= 0) return std::nullopt;
  int left = static_cast<int>(received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked for: the kernel answers an exact lookup with that one or an error.
    if (message->id.idiag_sport != query.request.id.idiag_sport ||
        message->id.idiag_dport != query.request.id.idiag_dport)
      continue;
    return static_cast<uid_t>(message->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace kovrax::platform
