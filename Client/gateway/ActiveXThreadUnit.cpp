// The gateway worker's life: start, listener, serving loop, stop and the notifications it posts.
#include "gateway/ActiveXThreadUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "ballot/Ballot.h"
#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "base/VoterCancel.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"
#include "pki/PkiSite.h"
#include "pki/TrustStore.h"
#include "platform/PeerCredentials.h"

namespace kovrax {
namespace {

constexpr int kBacklog = 5;
constexpr int kDynamicPorts = 64;
constexpr int kFirstDataMs = 1000;
constexpr const char* kOptionsReply =
    "HTTP/1.1 204 No Content\r\nAllow: GET, POST\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n\r\n";

// Plain decimal with an optional sign and at most nine digits, within -65535..65535; anything
// else is no port.
std::optional<long> ParsePort(const std::string& text) {
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string_view digits = std::string_view(text).substr(hasSign ? 1 : 0);
  if (digits.size() > 9) return std::nullopt;
  const std::optional<unsigned long long> value = text::ParseDecimal(digits, 65535);
  if (!value) return std::nullopt;
  const long port = static_cast<long>(*value);
  return text[0] == '-' ? -port : port;
}

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors of accept that belong to the one connection that was being set up, not to the listener.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: return true;
    default: return false;
  }
}

}  // namespace

std::chrono::minutes DownloadLifetime(const TSettings& settings) {
  const int minutes = TSettings::ToInt(settings.DownloadLifetime, 10);
  return std::chrono::minutes(minutes > 0 ? minutes : 10);
}

TActiveXThread::TActiveXThread(TSettings settings, TServices services)
    : settings_(std::move(settings)), services_(services), progress_(services_.Notify) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    thread_ = std::thread(&TActiveXThread::Run, this);
  } catch (...) {
    // No thread, no worker: the descriptor must not outlive the failed construction.
    close(wakeFd_);
    wakeFd_ = -1;
    throw;
  }
}

TActiveXThread::TActiveXThread(TSettings settings, TServices services, ServeOnCaller)
    : settings_(std::move(settings)), services_(services), progress_(services_.Notify) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  finished_ = true;
  boundPort_ = -1;
}

TActiveXThread::~TActiveXThread() {
  Stop();
  ForgetDownloads();
  CloseListener();
  CloseClient();
  header_.reset();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TActiveXThread::Stop() {
  terminated_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }
  {
    // A send to a browser that does not read is woken by the shutdown; the worker closes the socket.
    std::lock_guard<std::mutex> lock(socketMutex_);
    int client = clientSocket_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int TActiveXThread::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(listenMutex_);
  listenCv_.wait_for(lock, timeout, [this] { return boundPort_ != 0 || finished_.load(); });
  return (boundPort_ > 0 && !finished_.load()) ? boundPort_ : -1;
}

void TActiveXThread::Run() {
  try {
    Execute();
  } catch (...) {
    // Execute reports its own failures; nothing may leave the thread.
  }
  {
    std::lock_guard<std::mutex> lock(listenMutex_);
    if (boundPort_ == 0) boundPort_ = -1;
    finished_ = true;
  }
  listenCv_.notify_all();
}

void TActiveXThread::CloseClient() {
  int client;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    client = clientSocket_.exchange(kInvalidSocket);
  }
  if (client >= 0) {
    shutdown(client, SHUT_RDWR);
    close(client);
  }
}

void TActiveXThread::CloseListener() {
  const int listenSocket = listenSocket_.exchange(kInvalidSocket);
  if (listenSocket >= 0) close(listenSocket);
}

bool TActiveXThread::SendToClient(const std::string& data) {
  int client = clientSocket_.load();
  if (client < 0) return false;
  ssize_t n;
  do n = send(client, data.data(), data.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

// ---- the thread body ----

void TActiveXThread::Execute() {
  try {
    OpenListener();
    ServeUntilStopped();
    CloseClient();
    CloseListener();
  } catch (const KovraException& e) {
    Quietly([&] {
      progress_.PostSslErrors();
      progress_.PostText("R: " + e.Message(), e);
    });
    CloseListener();
    CloseClient();
  } catch (const std::exception& e) {
    Quietly([&] { progress_.PostText("R: " + FmtLoadStr(MsgCriticalError, {std::string(e.what())})); });
  }
}

void TActiveXThread::CheckRoots() {
  const auto log = [this](const std::string& text) { progress_.PostText(text); };
  pki::PkiSite site{settings_, services_, rootFlags_, {}, log, nullptr, &trust_, {}, {}, {}};
  pki::CheckRoots(site);
}

void TActiveXThread::OpenListener() {
  CheckRoots();
  ERR_clear_error();
  NewListenSocket();
  const int port = BindListener();
  settings_.Port = std::to_string(port);
  {
    std::lock_guard<std::mutex> lock(listenMutex_);
    boundPort_ = port;
  }
  listenCv_.notify_all();
}

void TActiveXThread::NewListenSocket() {
  CloseListener();
  // Non-blocking so that a connection reset between poll and accept cannot block the loop.
  const int listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenSocket < 0) KOVRA_RAISE_CALL("socket", site::kExecuteSocket);
  listenSocket_ = listenSocket;
  const linger lingerOn{1, 3};
  if (setsockopt(listenSocket, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn) != 0)
    KOVRA_RAISE_CALL("setsockopt", site::kExecuteLinger);
  // Without it a restart within a minute of serving fails on the connections still in TIME_WAIT.
  // It also lets two sockets bind one port while neither listens: only listen tells who won.
  const int on = 1;
  setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Replies go out as written; Linux hands this on to every accepted connection.
  setsockopt(listenSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int TActiveXThread::BindListener() {
  const std::optional<long> port = ParsePort(settings_.Port);
  if (!port) {
    progress_.Notify(NotifyDone, 0);
    KOVRA_RAISE(MsgBadPort, site::kExecuteBadPort);
  }
  const long p = *port;
  if (p >= 1) {
    if (TryBind(p, site::kExecuteBindFixed)) return static_cast<int>(p);
    progress_.Notify(NotifyDone, 0);
    KOVRA_RAISE_ARGS(MsgPortInUse, site::kExecutePortInUse, {settings_.Port});
  }
  // Port 0 would let the system pick any port, and ports past 65535 do not exist: neither is a candidate.
  for (long candidate = -p; candidate < -p + kDynamicPorts && candidate >= 1 && candidate <= 65535; ++candidate)
    if (TryBind(candidate, site::kExecuteBindDynamic)) return static_cast<int>(candidate);
  progress_.Notify(NotifyDone, 0);
  KOVRA_RAISE(MsgNoDynamicPort, site::kExecuteNoDynamicPort);
}

bool TActiveXThread::TryBind(long port, const RaiseSite& failAt) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenSocket_.load(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Listening before the owner hears of the port, so that a connection made then is not refused.
    if (listen(listenSocket_, kBacklog) == 0) return true;
    if (errno != EADDRINUSE) KOVRA_RAISE_CALL("listen", site::kExecuteListen);
    // Another process bound the same port at the same moment and listened first; a bound
    // socket cannot bind again, so the next candidate gets a fresh one.
    NewListenSocket();
    return false;
  }
  const int err = errno;
  if (err == EADDRINUSE) return false;
  progress_.Notify(NotifyDone, 0);
  progress_.PostText("R: bind 127.0.0.1:" + std::to_string(port) + ": " + std::system_category().message(err));
  KOVRA_RAISE_CALL("bind", failAt);
}

void TActiveXThread::ServeUntilStopped() {
  while (!terminated_) {
    progress_.Notify(NotifyText, 0);
    if (listen(listenSocket_, kBacklog) != 0) {
      if (terminated_) return;
      KOVRA_RAISE_CALL("listen", site::kExecuteListen);
    }
    if (AcceptClient()) ServeClient();
  }
}

bool TActiveXThread::AcceptClient() {
  pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // Woken in time to wipe the kept receipt and ballot when their lifetime ends.
  const long long expire = downloadsExpireMs_.load();
  const int waitMs = expire == 0 ? -1 : static_cast<int>(std::clamp<long long>(expire - SteadyMs(), 0, 60000));
  const int ready = poll(fds, 2, waitMs);
  if (terminated_) return false;
  if (ready < 0) {
    if (errno == EINTR) return false;
    KOVRA_RAISE_CALL("accept", site::kExecuteAccept);
  }
  // Read again: the lifetime may have been set while the wait began.
  const long long due = downloadsExpireMs_.load();
  if (due != 0 && SteadyMs() >= due) ForgetDownloads();
  if (ready == 0) return false;
  const int client = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
  const int acceptError = errno;
  if (client >= 0 && !PeerIsOurUser(client)) return false;
  if (client >= 0) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    clientSocket_ = client;
  }
  progress_.Notify(NotifyText, 0);
  progress_.Notify(NotifyShow, ShowAccepted);
  if (terminated_) return false;
  if (client >= 0) return true;
  if (IsTransientAcceptError(acceptError)) return false;
  KOVRA_RAISE_CALL("accept", site::kExecuteAccept);
}

bool TActiveXThread::PeerIsOurUser(int client) {
  const std::optional<uid_t> peer = platform::LoopbackPeerUid(client);
  if (peer && *peer == getuid()) return true;
  // Another account's program, or one the kernel would not name: no byte of the voter's ballot for it.
  const KovraException refused(__FILE__, FmtArgs{peer ? std::to_string(*peer) : std::string("?")}, MsgForeignUser,
                               site::kExecuteForeignUser);
  progress_.PostText("R: " + refused.Message(), refused);
  shutdown(client, SHUT_RDWR);
  close(client);
  return false;
}

bool TActiveXThread::RefusedForeignHost() {
  const std::string host = header_->GetField("Host");
  // HTTP/1.0 tools send none; a rebinding page's browser always names the page's host.
  if (host.empty() || http::IsLoopbackHost(host, boundPort_)) return false;
  SendToClient(http::ForeignHostReply());
  const KovraException refused(__FILE__, FmtArgs{}, MsgForeignHost, site::kExecuteForeignHost);
  progress_.PostText("R: " + refused.Message(), refused);
  return true;
}

void TActiveXThread::ServeConnection(int client) {
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    clientSocket_ = client;
  }
  try {
    ServeClient();
  } catch (...) {
    CloseClient();
    throw;
  }
}

void TActiveXThread::ServeClient() {
  const int client = clientSocket_.load();
  // A browser that stops reading must not hold the gateway either.
  const int timeoutMs = readTimeoutMs_.load();
  const timeval sendTimeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  if (!ReadRequest(client, timeoutMs)) return;

  const std::string method = header_->Method;
  // A connection that ends before a whole request line (a browser's speculative one) is no request.
  if (method.empty() || header_->Path.empty() || header_->Version.empty()) {
    header_.reset();
    CloseClient();
    return;
  }
  // A rebinding page's request is turned away before anything of it is read.
  if (RefusedForeignHost()) {
    progress_.Notify(NotifyShow, ShowRequestEnded);
    header_.reset();
    CloseClient();
    return;
  }
  // Read once: everything after this line sees the request value only.
  const BallotRequest request = ReadBallotRequest(
      {method, http::ReplyVersion(header_->Version), header_->Params, header_->GetField("Origin")}, settings_);
  if (method == "GET") {
    HTTP_Get(request, header_->Path);
  } else if (method == "POST" || method == "OPTIONS") {
    // Only the ballot page's own requests retire the last ballot's downloads.
    if (request.FromBallotPage) ForgetDownloads();
    if (method == "OPTIONS")
      SendToClient(kOptionsReply);
    else
      HTTP_Post(request);
  }
  progress_.Notify(NotifyShow, ShowRequestEnded);
  header_.reset();
  CloseClient();
}

bool TActiveXThread::ReadRequest(int client, int timeoutMs) {
  pollfd fds[2] = {{client, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int ready;
  do ready = poll(fds, 2, kFirstDataMs);
  while (ready < 0 && errno == EINTR);
  if (terminated_) return false;
  if (ready < 0) KOVRA_RAISE_CALL("select", site::kExecuteFirstData);
  if (ready == 0 || fds[0].revents == 0) {
    CloseClient();
    return false;
  }
  // A request that cannot be read ends its own connection, never the gateway.
  try {
    header_ = std::make_unique<THTTPHeader>(client, THeaderLimits{kMaxHeaderBytes, timeoutMs, wakeFd_});
  } catch (const KovraException& e) {
    header_.reset();
    if (terminated_) return false;
    progress_.PostText("R: " + e.Message(), e);
    CloseClient();
    return false;
  } catch (const std::bad_alloc&) {
    KOVRA_RAISE(MsgHeaderUnreadable, site::kExecuteHeaderMemory);
  }
  return true;
}

// ---- failures of a request ----

void TActiveXThread::Quietly(const std::function<void()>& step) noexcept {
  try {
    step();
  } catch (...) {
    // A failure while handling a failure has nowhere left to go.
  }
}

bool TActiveXThread::HandleRequest(const std::function<void()>& handle,
                                   const std::function<void(const KovraException&)>& onFailure) {
  try {
    handle();
    return true;
  } catch (const KovraException& e) {
    Quietly([&] {
      if (VoterCancelled()) {
        // The voter's own answer: a note, without what the crypto library left behind.
        ClearVoterCancelled();
        ERR_clear_error();
        progress_.PostText("B: " + LoadStr(MsgVoterCancelled), e);
        return;
      }
      onFailure(e);
      progress_.PostText("R: " + e.Message(), e);
    });
  } catch (const std::exception& e) {
    Quietly([&] { progress_.PostText("R: " + FmtLoadStr(MsgCriticalError, {std::string(e.what())})); });
  }
  return false;
}

// ---- the connection being served ----

bool TActiveXThread::BrowserWaiting() const {
  const int client = clientSocket_.load();
  if (client < 0) return false;
  pollfd p{client, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
  if (!(p.revents & POLLIN)) return true;
  char byte;
  return recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

void TActiveXThread::KeepDownloadsFor(std::chrono::milliseconds lifetime) {
  downloadsExpireMs_ = std::max<long long>(1, SteadyMs() + lifetime.count());
}

void TActiveXThread::Keep(KeptBallot kept) {
  std::lock_guard<std::mutex> lock(keptMutex_);
  kept_ = std::move(kept);
}

KeptBallot TActiveXThread::Kept() const {
  std::lock_guard<std::mutex> lock(keptMutex_);
  return kept_;
}

void TActiveXThread::ForgetDownloads() {
  downloadsExpireMs_ = 0;
  std::lock_guard<std::mutex> lock(keptMutex_);
  OPENSSL_cleanse(kept_.Receipt.data(), kept_.Receipt.size());
  OPENSSL_cleanse(kept_.Ballot.data(), kept_.Ballot.size());
  kept_.Receipt.clear();
  kept_.Ballot.clear();
  kept_.ReceiptFetchPath.clear();
  kept_.BallotFetchPath.clear();
}

}  // namespace kovrax
