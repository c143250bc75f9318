// The TLS client towards the ballot server: the context (protocol table, trust store, cipher
// rule), the session over the connected socket with server name indication and the check of
// the server's certificate, and the bounded close. The worker's Init_SSL, OpenSession and
// Exit_SSL are these with its own settings, fields and trust services.
#pragma once
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/SslOwners.h"

namespace kovrax {

// The least any connection to the ballot server speaks, whatever the page asks for.
constexpr int kTlsFloorVersion = TLS1_2_VERSION;
constexpr int kTlsFloorSecurityLevel = 2;

struct TlsContextOptions {
  std::string Protocol;        // "TLSv12", "TLSv1" or "SSLv23", compared exactly
  bool CipherSetting = false;  // the Cipher setting is not empty: only then Cipher is applied
  std::string Cipher;          // the "Cipher" request parameter (empty when absent)
};

// A new client context. makeTrustStore is called once the context exists, which then owns the
// store. The context never speaks below TLS 1.2 nor below security level 2: a "Protocol" of a
// lower version is served at TLS 1.2, a cipher list that lowers the level is kept with the level
// raised again; raised (when given) then names what was asked, else it is left empty. Raises
// KovraException naming site::kInitSSL; whatever the trust store maker raises passes
// through.
SslCtxPtr NewTlsClientContext(const TlsContextOptions& options, const std::function<X509StorePtr()>& makeTrustStore,
                              std::string* raised = nullptr);

// Bounds on the agent's waits for the ballot server through its TLS session: until a deadline
// is set each wait lasts at most the I/O time-out; from then on all waits together end at the
// deadline. No wait outlives a stop of the worker (its wake-up descriptor becomes readable).
// Once a wait has ended so, every later one fails at once. Worker thread only.
class ServerWaits {
 public:
  enum class End { None, TimedOut, DeadlinePassed, Stopped };

  ServerWaits(int wakeFd, std::chrono::milliseconds ioTimeout) : wakeFd_(wakeFd), ioTimeout_(ioTimeout) {}
  // From now on the waits end at now + length.
  void SetDeadline(std::chrono::milliseconds length);
  // Until fd is ready for events: true; false when a bound ended the wait (see Ended()).
  bool Wait(int fd, short events);
  End Ended() const { return ended_; }
  // The server's whole reply has been read: the session's work is done, whatever its close.
  void MarkReplyRead() { replyRead_ = true; }
  bool ReplyRead() const { return replyRead_; }
  std::chrono::milliseconds IoTimeout() const { return ioTimeout_; }
  std::chrono::milliseconds DeadlineLength() const { return deadlineLength_; }

 private:
  int wakeFd_;
  std::chrono::milliseconds ioTimeout_;
  std::chrono::milliseconds deadlineLength_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  End ended_ = End::None;
  bool replyRead_ = false;
};

// A length in whole seconds, rounded up, as the failures name it.
inline long long WholeSeconds(std::chrono::milliseconds length) { return (length.count() + 999) / 1000; }

// A socket BIO over fd (not closed with it) whose reads and writes wait through waits; on a
// socket set non-blocking it does not wait but asks to be retried, like OpenSSL's own.
BioPtr NewWaitingSocketBio(int fd, std::shared_ptr<ServerWaits> waits);

struct TlsSessionOptions {
  SSL_CTX* Ctx = nullptr;
  int Socket = -1;
  std::string ServerHost;                   // sent as server name, and the name the certificate must carry
  bool VerifyServer = true;                 // VerifyFlags bit value 1
  std::function<bool(X509*)> ChainTrusted;  // the chain check for the server side
  std::function<BioPtr()> NewLineReader;    // pushed over the TLS stream when set
  std::shared_ptr<ServerWaits> Waits;       // when set, every wait of the session goes through it
};

// Opens the session. ssl, peerCert and sslBio are filled as they are made, so that after a
// failure CloseTlsSession closes and releases what exists. Raises KovraException with the
// driver's raise sites (site::kPraviKovra, lines 1149 to 1171): a handshake that a
// bound of Waits ended gives 1003 (stop, 1160) or 1070 (time-out, 1161) instead of 1021.
void OpenTlsSession(const TlsSessionOptions& options, SslPtr& ssl, X509Ptr& peerCert, BioChainPtr& sslBio);

// Closes the session: close notify exchange for at most wait, a status text through postText
// when the peer did not complete it, then ReleaseTlsSession. The socket stays open. Raises nothing.
// After a reply read whole and verified (replyDone) the peer's missing close notify is only a
// note: fronts with keep-alive end the connection without one, and nothing was lost.
void CloseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio,
                     const std::function<void(const std::string&)>& postText,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(2000), bool replyDone = false);

// Frees the objects of a session, without any exchange, in the one order: the stream (which
// refers to the session without owning it), the session, the context, the certificate.
void ReleaseTlsSession(SslPtr& ssl, SslCtxPtr& ctx, X509Ptr& peerCert, BioChainPtr& sslBio) noexcept;

// Whether the server certificate is to be checked, from the VerifyFlags text (3 when not a number).
bool VerifyServerCertificate(const std::string& verifyFlags);

// Whether the certificate names host (DNS name, or IP address for a literal address).
bool CertificateNamesHost(X509* cert, const std::string& host);

}  // namespace kovrax
