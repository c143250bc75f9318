/*
 * Keeps one running copy per instance name with an abstract Unix socket. ClaimName tries to bind
 * the name. On success, Hold makes the socket listen and pairs it with an eventfd inside a new
 * TSemaforThread. When the name is taken, the loop connects instead, and TellHolder sends one byte
 * to a holder of the same user. Start runs Execute, which runs Watch on a thread that polls both
 * descriptors and calls onSignal for each same-user connection. Terminate sets the flag, writes
 * the eventfd and joins, and the destructor calls it before closing both descriptors.
 */
#include "app/SemaforThreadUnit.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/MessageLog.h"
#include "base/KovraException.h"
#include "base/Text.h"

namespace kovrax {
namespace {

// With the 50 ms pause between tries, the holder gets about two seconds to start listening or to
// finish.
constexpr int kConnectAttempts = 40;  // a first copy between bind and listen, or just ending

// Every failure to claim the name reads as the event creation it stands for.
constexpr const char* kClaimCall = "CreateEvent";

// The name is cut to the size of sun_path minus the leading NUL. The returned length counts only
// the bytes used, because an abstract name spans exactly that length. For a 40-byte name it is the
// offset of sun_path plus 41.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);  // leading NUL: abstract namespace
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// SO_PEERCRED reports the credentials of the process at the other end of the socket. Those are
// compared with this process's real uid, and a failed query counts as not us.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

}  // namespace

// readlink writes no terminating NUL, so the length it returns bounds the string. The result is
// empty on failure.
std::string ProgramPath() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// Only the first 16 bytes of the SHA-256 digest of the path go into the name, after the uid.
std::string SingleInstanceName(const std::string& programPath, uid_t uid) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(programPath.data(), programPath.size(), md, &mdLen, EVP_sha256(), nullptr);
  const std::vector<unsigned char> head(md, md + std::min(mdLen, 16u));
  return "kovrax." + std::to_string(uid) + "." + text::HexLower(head);
}

TSemaforThread::TSemaforThread(int listenFd, int wakeFd) : listenFd_(listenFd), wakeFd_(wakeFd) {}

TSemaforThread::~TSemaforThread() {
  Terminate();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Hold owns boundFd from here on and closes it before raising on either failure.
std::unique_ptr<TSemaforThread> TSemaforThread::Hold(int boundFd) {
  if (listen(boundFd, 8) != 0) {
    close(boundFd);
    KOVRA_RAISE_CALL(kClaimCall, site::kClaimNameListen);
  }
  // Terminate writes this eventfd so that the watcher's poll, which has no timeout, returns.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(boundFd);
    KOVRA_RAISE_CALL(kClaimCall, site::kClaimNameEventFd);
  }
  return std::unique_ptr<TSemaforThread>(new TSemaforThread(boundFd, wake));
}

// connectedFd is closed on both paths.
TSemaforThread::Claim TSemaforThread::TellHolder(int connectedFd, std::unique_ptr<TSemaforThread>* out) {
  if (!PeerIsUs(connectedFd)) {
    // Somebody else sits on our name; refusing to start would let them lock us out.
    close(connectedFd);
    out->reset();
    return Claim::First;
  }
  // The holder closes the connection without reading, so only the connect itself acts as the
  // signal.
  const char signal = 1;
  ssize_t rc;
  // MSG_NOSIGNAL keeps a holder that has already closed from raising SIGPIPE here. The result is
  // not checked.
  do rc = send(connectedFd, &signal, 1, MSG_NOSIGNAL);
  while (rc < 0 && errno == EINTR);
  close(connectedFd);
  return Claim::Signalled;
}

TSemaforThread::Claim TSemaforThread::ClaimName(const std::string& name, std::unique_ptr<TSemaforThread>* out) {
  sockaddr_un addr;
  const socklen_t addrLen = AbstractAddress(name, addr);
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) KOVRA_RAISE_CALL(kClaimCall, site::kClaimNameSocket);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) {
      *out = Hold(fd);
      return Claim::First;
    }
    if (errno != EADDRINUSE) {
      close(fd);
      KOVRA_RAISE_CALL(kClaimCall, site::kClaimNameBind);
    }
    // Held: tell the holder, if it is ours.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) return TellHolder(fd, out);
    // The connect failed, which can happen while the holder sits between bind and listen. The loop
    // closes this socket and tries the whole bind-then-connect step again.
    close(fd);
    usleep(50 * 1000);
  }
  KOVRA_RAISE_CALL(kClaimCall, site::kClaimNameAttempts);
}

// The callbacks are stored before the thread starts, so Watch sees them from its first pass.
void TSemaforThread::Start(std::function<void()> onSignal, std::function<void(const std::string&)> onFailure) {
  onSignal_ = std::move(onSignal);
  onFailure_ = std::move(onFailure);
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::system_error&) {
    KOVRA_RAISE_TEXT("Ne morem narediti Semafor niti", site::kSemaforStartThread);
  }
}

// The destructor calls this again. By then the thread is no longer joinable, so only the wake
// write repeats.
void TSemaforThread::Terminate() {
  terminated_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

// The watcher's one catch ladder: what ends it is told to the owner once.
void TSemaforThread::Execute() noexcept {
  try {
    Watch();
  } catch (const std::exception& e) {
    if (onFailure_) onFailure_(FailureText(e));
  }
}

void TSemaforThread::Watch() {
  while (!terminated_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      KOVRA_RAISE_CALL("poll", site::kSemaforExecutePoll);
    }
    // The flag is checked again after the wake, so a pending connection is not handled once
    // Terminate has begun.
    if (terminated_) return;
    // Readiness of the eventfd alone loops back to the flag test. The counter is never read.
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;  // the caller went away before we took it
    const bool ours = PeerIsUs(client);
    close(client);
    if (ours && !terminated_ && onSignal_) onSignal_();
  }
}

}  // namespace kovrax
