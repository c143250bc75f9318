#include "net/TlsClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/KovraException.h"
#include "base/RaiseSites.h"
#include "base/Settings.h"

namespace kovrax {
namespace {

constexpr const char* kExitFunc = site::kExitSSL;

constexpr std::chrono::milliseconds kShutdownRetry{100};

// The versions of the fixed protocol table, the page's "Protocol" being what it asks for: a
// fixed version below the floor is served at the floor, never below it. There is no SSL 3.0
// client in this library, so "SSLv3" stays outside the table.
struct VersionRange {
  int min = 0;
  int max = 0;  // 0: the highest the library has
  bool raised = false;
};

std::optional<VersionRange> ProtocolVersions(const std::string& protocol) {
  if (protocol == "TLSv12") return VersionRange{TLS1_2_VERSION, TLS1_2_VERSION, false};
  if (protocol == "TLSv1") return VersionRange{kTlsFloorVersion, kTlsFloorVersion, true};
  if (protocol == "SSLv23") return VersionRange{kTlsFloorVersion, 0, false};
  return std::nullopt;
}

// The TLS filter over ssl, with the line reader pushed over it when one is wanted.
BioChainPtr NewSessionStream(SSL* ssl, const std::function<BioPtr()>& newLineReader) {
  BioChainPtr tls(BIO_new(BIO_f_ssl()));
  if (!tls) KOVRA_RAISE_CALL("BIO_new", site::kPraviKovraBio);
  BIO_set_ssl(tls.get(), ssl, BIO_NOCLOSE);
  if (!newLineReader) return tls;
  BioPtr reader = newLineReader();
  if (!reader) KOVRA_RAISE_CALL("BIO_new", site::kPraviKovraBio);
  return BioChainPtr(BIO_push(reader.release(), tls.release()));
}

// The close notify exchange, without blocking and at most wait in all: a blocking read for the
// peer's answer could wait as long as the socket's I/O time-out. True when both sides closed.
bool ExchangeCloseNotify(SSL* ssl, std::chrono::milliseconds wait) {
  const int fd = SSL_get_fd(ssl);
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL, 0) : -1;
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int r = SSL_shutdown(ssl);
    if (r == 1) break;
    if (r < 0) {
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min(left, kShutdownRetry).count()));
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  constexpr int kBoth = SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN;
  return (SSL_get_shutdown(ssl) & kBoth) == kBoth;
}

// ---- the waiting socket BIO ----

struct WaitingSocket {
  int fd;
  std::shared_ptr<ServerWaits> waits;
};

bool IsNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// One send or receive that never blocks in the call itself: when the socket is not ready, either
// the waits decide (blocking socket) or OpenSSL is asked to retry (non-blocking socket).
template <class Io>
int WaitingIo(BIO* b, short events, Io io) {
  auto* ws = static_cast<WaitingSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (ws == nullptr) return -1;
  for (;;) {
    const ssize_t n = io(ws->fd);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (IsNonBlocking(ws->fd)) {
      if (events == POLLIN)
        BIO_set_retry_read(b);
      else
        BIO_set_retry_write(b);
      return -1;
    }
    if (!ws->waits->Wait(ws->fd, events)) return -1;
  }
}

int WaitingRead(BIO* b, char* data, int len) {
  return WaitingIo(b, POLLIN, [&](int fd) { return recv(fd, data, static_cast<size_t>(len), MSG_DONTWAIT); });
}

int WaitingWrite(BIO* b, const char* data, int len) {
  return WaitingIo(b, POLLOUT,
                   [&](int fd) { return send(fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

int WaitingPuts(BIO* b, const char* text) { return WaitingWrite(b, text, static_cast<int>(std::strlen(text))); }

long WaitingCtrl(BIO* b, int cmd, long, void* ptr) {
  auto* ws = static_cast<WaitingSocket*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ws == nullptr) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = ws->fd;
      return ws->fd;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int WaitingCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int WaitingDestroy(BIO* b) {
  delete static_cast<WaitingSocket*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* WaitingSocketMethod() {
  // Made once and kept for the life of the process, like OpenSSL's own methods.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "waiting socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, WaitingWrite);
    BIO_meth_set_read(m, WaitingRead);
    BIO_meth_set_puts(m, WaitingPuts);
    BIO_meth_set_ctrl(m, WaitingCtrl);
    BIO_meth_set_create(m, WaitingCreate);
    BIO_meth_set_destroy(m, WaitingDestroy);
    return m;
  }();
  return method;
}

}  // namespace

void ServerWaits::SetDeadline(std::chrono::milliseconds length) {
  deadlineLength_ = length;
  deadline_ = std::chrono::steady_clock::now() + length;
}

bool ServerWaits::Wait(int fd, short events) {
  while (ended_ == End::None) {
    std::chrono::milliseconds limit = ioTimeout_;
    if (deadline_) {
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (limit.count() <= 0) {
        ended_ = End::DeadlinePassed;
        break;
      }
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int r = poll(p, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(limit.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // the call itself reports the fault
    if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) {
      ended_ = End::Stopped;
    } else if (r == 0) {
      ended_ = deadline_ ? End::DeadlinePassed : End::TimedOut;
    } else {
      return true;
    }
  }
  return false;
}

BioPtr NewWaitingSocketBio(int fd, std::shared_ptr<ServerWaits> waits) {
  const BIO_METHOD* method = WaitingSocketMethod();
  BioPtr bio(method ? BIO_new(method) : nullptr);
  if (!bio) return nullptr;
  BIO_set_data(bio.get(), new WaitingSocket{fd, std::move(waits)});
  BIO_set_init(bio.get(), 1);
  return bio;
}

SslCtxPtr NewTlsClientContext(const TlsContextOptions& options, const std::function<X509StorePtr()>& makeTrustStore,
                              std::string* raised) {
  if (raised) raised->clear();
  const std::optional<VersionRange> versions = ProtocolVersions(options.Protocol);
  SslCtxPtr ctx(versions ? SSL_CTX_new(TLS_client_method()) : nullptr);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), versions->min) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), versions->max) != 1)
    KOVRA_RAISE_CALL("SSL_CTX_new", site::kInitSSLContext);
  SSL_CTX_set_cert_store(ctx.get(), makeTrustStore().release());
  if (options.CipherSetting && SSL_CTX_set_cipher_list(ctx.get(), options.Cipher.c_str()) != 1)
    KOVRA_RAISE_CALL("SSL_CTX_set_cipher_list", site::kInitSSLCipher);
  // After the cipher list, whose "@SECLEVEL=" would otherwise set the level.
  const bool levelRaised = SSL_CTX_get_security_level(ctx.get()) < kTlsFloorSecurityLevel;
  if (levelRaised) SSL_CTX_set_security_level(ctx.get(), kTlsFloorSecurityLevel);
  if (raised) {
    if (versions->raised) *raised = "Protocol=" + options.Protocol;
    if (levelRaised) *raised += std::string(raised->empty() ? "" : ", ") + "Cipher=" + options.Cipher;
  }
  return ctx;
}

bool VerifyServerCertificate(const std::string& verifyFlags) { return (TSettings::ToInt(verifyFlags, 3) & 1) != 0; }

bool CertificateNamesHost(X509* cert, const std::string& host) {
  if (cert == nullptr || host.empty()) return false;
  in6_addr probe;
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1)
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

void OpenTlsSession(const TlsSessionOptions& options, SslPtr& ssl, X509Ptr& peerCert, BioChainPtr& sslBio) {
  ssl.reset(SSL_new(options.Ctx));
  if (!ssl) KOVRA_RAISE_CALL("SSL_new", site::kPraviKovraSslNew);
  if (options.Waits) {
    BioPtr socketBio = NewWaitingSocketBio(options.Socket, options.Waits);
    if (!socketBio) KOVRA_RAISE_CALL("SSL_set_fd", site::kPraviKovraSetFd);
    BIO* both = socketBio.release();
    SSL_set_bio(ssl.get(), both, both);
  } else if (SSL_set_fd(ssl.get(), options.Socket) != 1) {
    KOVRA_RAISE_CALL("SSL_set_fd", site::kPraviKovraSetFd);
  }
  SSL_set_tlsext_host_name(ssl.get(), options.ServerHost.c_str());
  if (SSL_connect(ssl.get()) == -1) {
    const ServerWaits::End end = options.Waits ? options.Waits->Ended() : ServerWaits::End::None;
    if (end == ServerWaits::End::Stopped) KOVRA_RAISE(MsgTerminated, site::kPraviKovraHandshakeStopped);
    if (end == ServerWaits::End::TimedOut)
      KOVRA_RAISE_ARGS(MsgServerSilent, site::kPraviKovraHandshakeTimedOut, {WholeSeconds(options.Waits->IoTimeout())});
    KOVRA_RAISE(MsgHandshakeFailed, site::kPraviKovraHandshake);
  }
  peerCert.reset(SSL_get1_peer_certificate(ssl.get()));
  if (!peerCert) KOVRA_RAISE(MsgServerCertUnreadable, site::kPraviKovraPeerCert);
  // A chain to a server-side anchor is not enough: any certificate publicly issued under such an
  // anchor would pass, so the certificate must also name the ballot server.
  if (options.VerifyServer && (!options.ChainTrusted || !options.ChainTrusted(peerCert.get()) ||
                               !CertificateNamesHost(peerCert.get(), options.ServerHost)))
    KOVRA_RAISE(MsgServerCertInvalid, site::kPraviKovraServerInvalid);
  sslBio = NewSessionStream(ssl.get(), options.NewLineReader);
}

void CloseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio,
                     const std::function<void(const std::string&)>& postText, std::chrono::milliseconds wait,
                     bool replyDone) {
  if (ssl && !ExchangeCloseNotify(ssl.get(), wait) && postText)
    postText(replyDone ? "B: " + LoadStr(MsgSslEndedAfterReply)
                       : "R: " + std::string(kExitFunc) + LoadStr(MsgSslNotClosed));
  ReleaseTlsSession(ssl, ctx, peerCert, sslBio);
}

void ReleaseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio) noexcept {
  sslBio.reset();
  ssl.reset();
  ctx.reset();
  peerCert.reset();
}

}  // namespace kovrax
