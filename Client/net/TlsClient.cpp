// The "Protocol" setting names fixed-version client methods, which OpenSSL 3 lists as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "net/TlsClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include "base/KovraException.h"
#include "base/Settings.h"

namespace kovrax {
namespace {

constexpr const char* kInitFunc = "TActiveXThread::Init_SSL";
constexpr const char* kDriverFunc = "TActiveXThread::Pravi_Kovra";
constexpr const char* kExitFunc = "TActiveXThread::Exit_SSL";

// Fixed raise sites of Init_SSL and, for the session, of the driver.
// clang-format off
enum Site : int {
  kLineContext = 1716, kLineCipher = 1727, kLineSslNew = 1149, kLineSetFd = 1151,
  kLineHandshake = 1159, kLinePeerCert = 1163, kLineServerInvalid = 1167, kLineBio = 1171
};
// clang-format on

constexpr std::chrono::milliseconds kShutdownRetry{100};

// The fixed protocol table; a value outside it has no method. There is no SSL 3.0 client in
// this library, so "SSLv3" is outside it as well.
const SSL_METHOD* ClientMethod(const std::string& protocol) {
  if (protocol == "TLSv12") return TLSv1_2_client_method();
  if (protocol == "TLSv1") return TLSv1_client_method();
  if (protocol == "SSLv23") return TLS_client_method();
  return nullptr;
}

// The TLS filter over ssl, with the line reader pushed over it when one is wanted.
BioChainPtr NewSessionStream(SSL* ssl, const std::function<BioPtr()>& newLineReader) {
  BioChainPtr tls(BIO_new(BIO_f_ssl()));
  if (!tls) KOVRA_RAISE_CALL("BIO_new", kLineBio, kDriverFunc);
  BIO_set_ssl(tls.get(), ssl, BIO_NOCLOSE);
  if (!newLineReader) return tls;
  BioPtr reader = newLineReader();
  if (!reader) KOVRA_RAISE_CALL("BIO_new", kLineBio, kDriverFunc);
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

}  // namespace

SslCtxPtr NewTlsClientContext(const TlsContextOptions& options, const std::function<X509StorePtr()>& makeTrustStore) {
  const SSL_METHOD* method = ClientMethod(options.Protocol);
  SslCtxPtr ctx(method ? SSL_CTX_new(method) : nullptr);
  if (!ctx) KOVRA_RAISE_CALL("SSL_CTX_new", kLineContext, kInitFunc);
  SSL_CTX_set_cert_store(ctx.get(), makeTrustStore().release());
  if (options.CipherSetting && SSL_CTX_set_cipher_list(ctx.get(), options.Cipher.c_str()) != 1)
    KOVRA_RAISE_CALL("SSL_CTX_set_cipher_list", kLineCipher, kInitFunc);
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
  if (!ssl) KOVRA_RAISE_CALL("SSL_new", kLineSslNew, kDriverFunc);
  if (SSL_set_fd(ssl.get(), options.Socket) != 1) KOVRA_RAISE_CALL("SSL_set_fd", kLineSetFd, kDriverFunc);
  SSL_set_tlsext_host_name(ssl.get(), options.ServerHost.c_str());
  if (SSL_connect(ssl.get()) == -1) KOVRA_RAISE(MsgHandshakeFailed, kLineHandshake, kDriverFunc);
  peerCert.reset(SSL_get1_peer_certificate(ssl.get()));
  if (!peerCert) KOVRA_RAISE(MsgServerCertUnreadable, kLinePeerCert, kDriverFunc);
  // A chain to a server-side anchor is not enough: any certificate publicly issued under such an
  // anchor would pass, so the certificate must also name the ballot server.
  if (options.VerifyServer && (!options.ChainTrusted || !options.ChainTrusted(peerCert.get()) ||
                               !CertificateNamesHost(peerCert.get(), options.ServerHost)))
    KOVRA_RAISE(MsgServerCertInvalid, kLineServerInvalid, kDriverFunc);
  sslBio = NewSessionStream(ssl.get(), options.NewLineReader);
}

void CloseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio,
                     const std::function<void(const std::string&)>& postText, std::chrono::milliseconds wait) {
  if (ssl && !ExchangeCloseNotify(ssl.get(), wait) && postText)
    postText("R: " + std::string(kExitFunc) + LoadStr(MsgSslNotClosed));
  ReleaseTlsSession(ssl, ctx, peerCert, sslBio);
}

void ReleaseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio) noexcept {
  sslBio.reset();
  ssl.reset();
  ctx.reset();
  peerCert.reset();
}

}  // namespace kovrax
