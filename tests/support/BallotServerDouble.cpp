/*
 * Plays the ballot service for tests: a TLS server on loopback that reads one request per
 * connection, checks it with the shared ballot service code, records what it saw and answers with
 * a CMS receipt or a chosen misbehaviour. A test builds a BallotPki, constructs the double (which
 * binds and starts its serving thread), adjusts behaviour through the setters and reads back
 * Requests or WaitRequests. Settings and the request list are shared with the serving thread under
 * mutex_. SignBallot and MakeReceipt are also used directly by tests to make ballots and to forge
 * receipts with a changed identifier or signing time, without certificates, or from a foreign
 * signer.
 */
#include "support/BallotServerDouble.h"

#include "demo/BallotService.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kovrax::test {
namespace {

namespace bs = kovrax::ballotservice;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("ballot double: ") + what);
}

// Throws instead of returning null when the CMS structure has no signer infos.
CMS_SignerInfo* FirstSigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  Check(sis && sk_CMS_SignerInfo_num(sis) > 0, "no signer");
  return sk_CMS_SignerInfo_value(sis, 0);
}

void ReplaceSignedAttr(CMS_SignerInfo* si, int nid, int type, const void* bytes, int len) {
  // The search restarts from the beginning after each deletion, because removing an attribute
  // shifts the later indexes; the loop ends when none of that NID is left.
  for (int i; (i = CMS_signed_get_attr_by_NID(si, nid, -1)) >= 0;) X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, i));
  Check(CMS_signed_add1_attr_by_NID(si, nid, type, bytes, len) == 1, "add attribute");
}

}  // namespace

Bytes CmsToDer(CMS_ContentInfo* cms) {
  Bytes out = bs::CmsToDer(cms);
  Check(!out.empty(), "i2d_CMS_ContentInfo");
  return out;
}

CmsPtr CmsFromDer(const Bytes& der) { return bs::CmsFromDer(der); }

CmsPtr SignBallot(const std::string& content, EVP_PKEY* key, X509* cert, const std::string& profile) {
  // CMS_PARTIAL leaves the structure open so a signer and the receipt request can be added before
  // CMS_final signs. CMS_BINARY keeps the bytes untranslated, and CMS_NOSMIMECAP omits the
  // capabilities attribute.
  const unsigned flags = CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP;
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, in.get(), flags));
  Check(cms != nullptr, "CMS_sign");
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP);
  Check(si != nullptr, "CMS_add1_signer");

  // The receiptsTo list holds one GeneralNames with a single DNS name carrying the profile text.
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, profile.data(), static_cast<int>(profile.size()));
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  sk_GENERAL_NAME_push(names, name);
  STACK_OF(GENERAL_NAMES)* to = sk_GENERAL_NAMES_new_null();
  sk_GENERAL_NAMES_push(to, names);
  CMS_ReceiptRequest* rr = CMS_ReceiptRequest_create0(nullptr, -1, 0, nullptr, to);
  Check(rr != nullptr, "CMS_ReceiptRequest_create0");
  int added = CMS_add1_ReceiptRequest(si, rr);
  // The signer keeps its own encoded copy of the request, so rr is freed here whether or not
  // adding worked.
  CMS_ReceiptRequest_free(rr);
  Check(added > 0, "CMS_add1_ReceiptRequest");

  // The content goes in again here, since CMS_final is what digests it and computes the signature.
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  Check(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, "CMS_final");
  return cms;
}

// Formats UTCTime text with a two-digit year, 13 characters ending in "Z", as used for the
// signingTime override.
std::string UtcTimeText(std::time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
  return buf;
}

CmsPtr MakeReceipt(CMS_ContentInfo* ballot, X509* signer, EVP_PKEY* key, const ReceiptOptions& options) {
  // With no option set, the shared service code signs the receipt, so the plain path matches the
  // real service.
  if (!options.noCerts && !options.changeIdentifier && !options.signingTime) {
    CmsPtr receipt = bs::SignReceipt(ballot, signer, key);
    Check(receipt != nullptr, "CMS_sign_receipt");
    return receipt;
  }
  CmsPtr receipt(
      CMS_sign_receipt(FirstSigner(ballot), signer, key, nullptr, CMS_BINARY | (options.noCerts ? CMS_NOCERTS : 0u)));
  Check(receipt != nullptr, "CMS_sign_receipt");
  // Only leaving certificates out is handled by CMS_sign_receipt's flags; the other options need
  // the rebuild below.
  if (!options.changeIdentifier && !options.signingTime) return receipt;

  // The library signs a receipt in one go; for a changed identifier or signing time the same
  // content and msgSigDigest are signed again by hand.
  ASN1_OCTET_STRING** content = CMS_get0_content(receipt.get());
  Check(content && *content, "receipt content");
  // The receipt's content is copied out so it can be changed and signed again in a new structure.
  Bytes rct(ASN1_STRING_get0_data(*content), ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content));
  if (options.changeIdentifier) {
    // Receipt ::= SEQUENCE { version, contentType id-data, OCTET STRING identifier, ... }
    static const unsigned char kIdHead[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01, 0x04};
    auto at = std::search(rct.begin(), rct.end(), std::begin(kIdHead), std::end(kIdHead));
    Check(at != rct.end(), "receipt identifier");
    // Skips one byte past the matched prefix and inverts the next byte with XOR 0xFF. The length
    // stays the same and only the identifier's content differs.
    rct.at(static_cast<size_t>(at - rct.begin()) + sizeof kIdHead + 1) ^= 0xFF;
  }
  CMS_SignerInfo* original = FirstSigner(receipt.get());
  // msgSigDigest ties the receipt to the ballot's signature. It is copied unchanged, so the
  // changed receipt still points at the right ballot.
  int msgSigDigest = CMS_signed_get_attr_by_NID(original, NID_id_smime_aa_msgSigDigest, -1);
  Check(msgSigDigest >= 0, "msgSigDigest");

  const unsigned signFlags = CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP | (options.noCerts ? CMS_NOCERTS : 0u);
  CmsPtr again(CMS_sign(nullptr, nullptr, nullptr, nullptr, signFlags));
  // The new structure must declare the receipt content type, or it would be read as plain data.
  Check(again && CMS_set1_eContentType(again.get(), OBJ_nid2obj(NID_id_smime_ct_receipt)) == 1, "receipt type");
  CMS_SignerInfo* si = CMS_add1_signer(again.get(), signer, key, EVP_sha256(), signFlags);
  Check(si != nullptr, "CMS_add1_signer");
  Check(CMS_signed_add1_attr(si, CMS_signed_get_attr(original, msgSigDigest)) == 1, "copy msgSigDigest");
  // The given time and ASN.1 type replace any signingTime the signer already carries, so exactly
  // one is sent.
  if (options.signingTime)
    ReplaceSignedAttr(si, NID_pkcs9_signingTime, options.signingTimeType, options.signingTime->data(),
                      static_cast<int>(options.signingTime->size()));
  BioPtr in(BIO_new_mem_buf(rct.data(), static_cast<int>(rct.size())));
  Check(CMS_final(again.get(), in.get(), nullptr, signFlags) == 1, "CMS_final");
  return again;
}

// Both signer certificates share one subject, so a foreign-signed receipt differs from a genuine
// one only by issuing authority and key.
BallotPki::BallotPki() {
  serverCa = MakeRootCa("Melsa Test CA G2", "Melsa, d.o.o.");
  foreignCa = MakeRootCa("Foreign Test CA", "Foreign");

  tlsKey = MakeEcKey();
  CertSpec tls;
  tls.cn = "localhost";
  tls.o = "Melsa, d.o.o.";
  // kProxyOnlyHost resolves nowhere, only the tests' proxy doubles lead to it; the other two only
  // through a test's own hosts file.
  tls.dnsNames = {"localhost", kProxyOnlyHost, kIpv6OnlyHost, kDualStackHost};
  tls.ipAddresses = {"127.0.0.1"};
  tls.keyUsage = "digitalSignature";
  tls.extKeyUsage = "serverAuth";
  tlsCert = IssueCert(tls, tlsKey.get(), serverCa.cert.get(), serverCa.key.get());

  CertSpec signer;
  signer.cn = "Kovra povratnice";
  signer.o = "Melsa, d.o.o.";
  signer.ou = "Kovra";
  receiptKey = MakeEcKey();
  receiptCert = IssueCert(signer, receiptKey.get(), serverCa.cert.get(), serverCa.key.get());
  foreignKey = MakeEcKey();
  foreignCert = IssueCert(signer, foreignKey.get(), foreignCa.cert.get(), foreignCa.key.get());
}

BallotServerDouble::BallotServerDouble(const BallotPki& pki, int port, Listening where) : pki_(pki) {
  // An agent that gives up on a reply closes while the double still writes.
  IgnoreSigpipe();
  // One context serves every connection with the TLS certificate and key of the fixture PKI.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  Check(SSL_CTX_use_certificate(ctx, pki.tlsCert.get()) == 1, "certificate");
  Check(SSL_CTX_use_PrivateKey(ctx, pki.tlsKey.get()) == 1, "key");

  // Listening comes before the thread starts, since Serve reads listenFds_ once at its start.
  Listen(where, port);
  thread_ = std::thread([this] { Serve(); });
}

void BallotServerDouble::Listen(Listening where, int port) {
  // The second family's port may be taken by another program: a few fresh pairs, then give up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int bound = 0;
    // For Both, the IPv6 socket binds first, and its actual port (from bound) is then used for
    // IPv4.
    const int first = where == Listening::Ipv4 ? ListenLoopback(port, 8, &bound) : ListenLoopback6(port, 8, &bound);
    // A failure of the first socket throws at once; only a failed second bind leads to another
    // attempt.
    Check(first >= 0, "listen");
    if (where != Listening::Both) {
      listenFds_ = {first};
      port_ = bound;
      return;
    }
    const int second = ListenLoopback(bound, 8);
    if (second >= 0) {
      listenFds_ = {first, second};
      port_ = bound;
      return;
    }
    // The first socket is closed before retrying, so failed attempts leave no port held.
    close(first);
  }
  Check(false, "no port free on both ::1 and 127.0.0.1");
}

BallotServerDouble::~BallotServerDouble() {
  // Serve checks stop_ at least every 100 ms, so the join below is bounded by that plus any
  // connection in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : listenFds_) close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void BallotServerDouble::SetMode(ServerMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}
void BallotServerDouble::SetChunked(bool chunked) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunked_ = chunked;
}
void BallotServerDouble::SetDocument(const std::string& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  document_ = document;
}
void BallotServerDouble::SetErrorText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorText_ = text;
}
void BallotServerDouble::SetExpectedPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  expectedPath_ = path;
}
void BallotServerDouble::SetDribbleInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  dribbleInterval_ = interval;
}

std::vector<SeenRequest> BallotServerDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Polls every 10 ms and checks once more at the deadline, so a request recorded at the last moment
// still counts.
bool BallotServerDouble::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Requests().size() >= n;
}

void BallotServerDouble::Serve() {
  std::vector<pollfd> listening;
  for (int fd : listenFds_) listening.push_back({fd, POLLIN, 0});
  while (!stop_) {
    // The 100 ms timeout lets the loop see stop_ even when no connection arrives.
    if (poll(listening.data(), listening.size(), 100) <= 0) continue;
    for (const pollfd& p : listening) {
      if ((p.revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      int fd = accept(p.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (fd < 0) continue;
      // Connections are served one at a time on this thread; the 5-second send and receive
      // timeouts bound how long a silent peer can block the others.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      try {
        Handle(fd, peer.ss_family);
      } catch (const std::exception&) {
      }
      ERR_clear_error();
      close(fd);
    }
  }
}

void BallotServerDouble::Handle(int fd, int family) {
  SslPtr ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;

  // Settings are copied under the lock once per connection, so a setter called mid-request affects
  // only later connections.
  ServerMode mode;
  bool chunked;
  std::string document, errorText, expectedPath;
  std::chrono::milliseconds interval;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = mode_;
    chunked = chunked_;
    document = document_;
    errorText = errorText_;
    expectedPath = expectedPath_;
    interval = dribbleInterval_;
  }

  bs::HttpRequest request;
  if (!bs::ReadRequest(ssl.get(), request)) return;
  bs::Submission checked = bs::CheckSubmission(request, expectedPath);
  SeenRequest seen;
  seen.requestLine = request.requestLine;
  seen.host = checked.host;
  seen.contentLength = request.contentLength;
  seen.profile = checked.profile;
  seen.hasProfile = checked.hasProfile;
  seen.body = request.body;
  seen.signedContent = checked.signedContent;
  seen.problem = checked.Problems();
  seen.family = family;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before any reply is sent, so WaitRequests can succeed while the
    // agent is still reading.
    requests_.push_back(seen);
  }

  std::string reply;
  // A request the shared checks reject always gets an error status, whatever mode is set.
  if (!seen.problem.empty()) {
    reply = bs::BuildReply(bs::StatusErr("double: " + seen.problem), {}, bs::BodyCoding::None);
  } else if (mode == ServerMode::Err) {
    reply = bs::BuildReply(bs::StatusErr(errorText), {}, bs::BodyCoding::None);
  } else if (mode == ServerMode::ErrWithBody) {
    reply = bs::BuildReply(bs::StatusErr(errorText), Bytes(errorText.begin(), errorText.end()),
                           chunked ? bs::BodyCoding::Chunked : bs::BodyCoding::Length);
  } else if (mode == ServerMode::LyingReceipt || mode == ServerMode::Dribble || mode == ServerMode::EndlessHeader) {
    // These modes write to the socket themselves and close without SSL_shutdown.
    Misbehave(ssl.get(), fd, mode, interval);
    return;
  } else {
    ReceiptOptions options;
    X509* signer = pki_.receiptCert.get();
    EVP_PKEY* key = pki_.receiptKey.get();
    if (mode == ServerMode::WrongIdentifier) options.changeIdentifier = true;
    if (mode == ServerMode::ForeignSigner) {
      signer = pki_.foreignCert.get();
      key = pki_.foreignKey.get();
    }
    // The signing time is set 3600 seconds before now, outside whatever window the agent accepts.
    if (mode == ServerMode::TimeOutsideWindow) options.signingTime = UtcTimeText(std::time(nullptr) - 3600);
    const Bytes receipt = CmsToDer(MakeReceipt(checked.ballot.get(), signer, key, options).get());
    const std::string status =
        mode == ServerMode::NoStatus ? "" : bs::StatusOk(mode == ServerMode::OkDocument ? document : "");
    if (mode == ServerMode::TruncatedBody) {
      // The length promised, the first half sent, the connection closed.
      reply = bs::BuildReply(status, receipt, bs::BodyCoding::Length);
      // Cuts the body's second half from the end. For a 101-byte receipt, 101 - 50 = 51 bytes go,
      // and 50 are sent under a Content-Length of 101.
      reply.resize(reply.size() - (receipt.size() - receipt.size() / 2));
    } else {
      reply = bs::BuildReply(status, receipt, chunked ? bs::BodyCoding::Chunked : bs::BodyCoding::Length);
    }
  }
  bs::SendAll(ssl.get(), reply);
  SSL_shutdown(ssl.get());
}

void BallotServerDouble::Misbehave(SSL* ssl, int fd, ServerMode mode, std::chrono::milliseconds interval) {
  // Each misbehaviour ends after one minute at most, even if the agent never hangs up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The agent's going away shows as readable (its close notify or end of stream) or as a failed write.
  auto agentGone = [&](std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A return of -1 (error) also counts as gone, since only zero means nothing happened within
    // the wait.
    return poll(&p, 1, static_cast<int>(wait.count())) != 0;
  };
  if (mode == ServerMode::LyingReceipt) {
    // A SEQUENCE whose four length bytes claim 100 000 000 bytes, within the 64 the header promised.
    std::string body = std::string("\x30\x84\x05\xF5\xE1\x00", 6) + std::string(58, '\x02');
    if (!bs::SendAll(ssl, "HTTP/1.1 200 OK\r\nKovra-status: OK\r\nContent-length: 64\r\n\r\n" + body)) return;
    // Holds the connection open until the agent closes, the double stops, or the minute runs out.
    while (!stop_ && std::chrono::steady_clock::now() < until && !agentGone(std::chrono::milliseconds(100))) {
    }
    return;
  }
  if (!bs::SendAll(ssl, "HTTP/1.1 200 OK\r\nKovra-status: OK\r\n")) return;
  for (int n = 0; !stop_ && std::chrono::steady_clock::now() < until; ++n) {
    if (!bs::SendAll(ssl, "X-Line-" + std::to_string(n) + ": more\r\n")) return;
    // Dribble waits the set interval between header lines, and the wait doubles as the check for
    // the agent leaving.
    if (mode == ServerMode::Dribble && agentGone(interval)) return;
    // EndlessHeader sends without pause and checks only every 64th line, with zero wait, so the
    // header grows as fast as the socket allows.
    if (mode == ServerMode::EndlessHeader && n % 64 == 0 && agentGone(std::chrono::milliseconds(0))) return;
  }
}

}  // namespace kovrax::test
