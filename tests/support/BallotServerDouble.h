// A ballot server for tests: TLS on 127.0.0.1 (or [::1], or both) with a fixture server CA. It
// takes the agent's POST of a signed ballot, checks it, and answers with a "Kovra-status" and a receipt made with
// OpenSSL's receipt signing (the protocol side of demo/BallotService, which the demo ballot
// service uses too), or misbehaves on request. Also the CMS helpers tests use to make ballots and
// receipts with software keys.
#pragma once
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/SslOwners.h"
#include "support/TestPki.h"

namespace kovrax::test {

using CmsPtr = kovrax::CmsPtr;

Bytes CmsToDer(CMS_ContentInfo* cms);
CmsPtr CmsFromDer(const Bytes& der);

// An encapsulated SignedData over content with SHA-256 and an RFC 2634 receipt request
// (32 random identifier bytes, all receipts, receipts to profile), like the agent's ballot.
CmsPtr SignBallot(const std::string& content, EVP_PKEY* key, X509* cert, const std::string& profile = "3016");

// "YYMMDDhhmmssZ" of a moment.
std::string UtcTimeText(std::time_t t);

struct ReceiptOptions {
  bool changeIdentifier = false;           // signedContentIdentifier differs from the request
  std::optional<std::string> signingTime;  // raw text of the signingTime value
  int signingTimeType = V_ASN1_UTCTIME;    // or V_ASN1_GENERALIZEDTIME
  bool noCerts = false;                    // carry no certificate
};

// A signed receipt for the first signer of ballot, signed by signer/key. Throws std::runtime_error.
CmsPtr MakeReceipt(CMS_ContentInfo* ballot, X509* signer, EVP_PKEY* key, const ReceiptOptions& options = {});

// A name of the ballot server that no resolver knows; the proxy doubles tunnel any name to loopback.
inline constexpr const char* kProxyOnlyHost = "glasovi.invalid";
// Names a test's own hosts file gives ::1 alone, and ::1 with 127.0.0.1.
inline constexpr const char* kIpv6OnlyHost = "glasovi6.test";
inline constexpr const char* kDualStackHost = "glasovi46.test";

// The fixture PKI of a ballot service: a server CA issuing the TLS certificate of "localhost"
// (and 127.0.0.1, kProxyOnlyHost, kIpv6OnlyHost and kDualStackHost) and the receipt signer
// O="Melsa, d.o.o.", OU="Kovra"; a foreign CA with a signer of the same names.
struct BallotPki {
  BallotPki();
  Authority serverCa;
  Authority foreignCa;
  KeyPtr tlsKey;
  CertPtr tlsCert;
  KeyPtr receiptKey;
  CertPtr receiptCert;
  KeyPtr foreignKey;
  CertPtr foreignCert;
};

enum class ServerMode {
  Ok,                 // "Kovra-status: OK" with the receipt
  OkDocument,         // "OK <document>"
  Err,                // "ERR <text>", no body
  WrongIdentifier,    // receipt for another content identifier
  ForeignSigner,      // receipt signed under the foreign CA
  TimeOutsideWindow,  // receipt signingTime an hour ago
  TruncatedBody,      // Content-length promised, half the body sent, connection closed
  NoStatus,           // no "Kovra-status" header
  ErrWithBody,        // "ERR <text>" with the text as a body, by length or chunked
  LyingReceipt,       // "Content-length: 64", 64 bytes of a DER object that claims 100 MB, then silence
  Dribble,            // the status line, then one more header line every dribble interval, never the end
  EndlessHeader,      // the status line, then header lines without end, as fast as they go
};

// One POST as the double saw it.
struct SeenRequest {
  std::string requestLine;
  std::string host;  // "Host" value; empty when absent
  long contentLength = -1;
  std::string profile;  // "Kovra-Profil" value
  bool hasProfile = false;
  Bytes body;
  std::string signedContent;  // the encapsulated content, when the body verified
  std::string problem;        // empty when the request was as the agent must send it
  int family = 0;             // AF_INET or AF_INET6: the address family the agent connected over
};

// The loopback addresses the double listens on; Both takes the same port on each.
enum class Listening { Ipv4, Ipv6, Both };

class BallotServerDouble {
 public:
  // Listens on 127.0.0.1 unless told otherwise (port 0: any free port) with the PKI's TLS certificate.
  explicit BallotServerDouble(const BallotPki& pki, int port = 0, Listening where = Listening::Ipv4);
  BallotServerDouble(const BallotPki& pki, Listening where) : BallotServerDouble(pki, 0, where) {}
  ~BallotServerDouble();
  BallotServerDouble(const BallotServerDouble&) = delete;
  BallotServerDouble& operator=(const BallotServerDouble&) = delete;

  int Port() const { return port_; }

  // How the next replies are made.
  void SetMode(ServerMode mode);
  void SetChunked(bool chunked);
  void SetDocument(const std::string& document);                // for OkDocument
  void SetErrorText(const std::string& text);                   // for Err
  void SetExpectedPath(const std::string& path);                // default "/glasuj"
  void SetDribbleInterval(std::chrono::milliseconds interval);  // for Dribble, default 200 ms

  std::vector<SeenRequest> Requests() const;
  // Waits (bounded) until at least n requests have been handled.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void Handle(int fd, int family);
  void Listen(Listening where, int port);
  // The replies that hold the connection: until the agent goes, the double stops, or a minute.
  void Misbehave(SSL* ssl, int fd, ServerMode mode, std::chrono::milliseconds interval);

  const BallotPki& pki_;
  std::vector<int> listenFds_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  ServerMode mode_ = ServerMode::Ok;
  bool chunked_ = false;
  std::string document_ = "42";
  std::string errorText_ = "Volitve so zaključene";
  std::string expectedPath_ = "/glasuj";
  std::chrono::milliseconds dribbleInterval_{200};
  std::vector<SeenRequest> requests_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread thread_;
};

}  // namespace kovrax::test
