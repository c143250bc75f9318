// One ballot, from the browser's request to the server's receipt: the signer chosen, the
// connection and TLS session to the ballot server, the signed ballot sent and the receipt read
// and checked. One object per ballot; it owns the key, the socket and the session it opens.
// The steps keep the names the error codes of the page carry (Pravi_Kovra, Cmd_TxSIG, ...).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ballot/BallotRequest.h"
#include "ballot/Progress.h"
#include "base/Dialogs.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "base/SslOwners.h"
#include "pki/PkiSite.h"
#include "pki/TrustCache.h"

namespace kovrax {

class ServerWaits;  // net/TlsClient.h

// The setting ExchangeDeadline in seconds: its default when it is no positive number.
constexpr int kDefaultExchangeDeadline = 60;
int ExchangeDeadlineSeconds(const TSettings& settings);

// What a ballot borrows from the worker that runs it; all of it outlives the ballot.
struct BallotContext {
  const TSettings& Settings;
  const TServices& Services;
  pki::TrustCache& Trust;          // trust material kept between ballots
  std::array<bool, 5>& RootFlags;  // the authorities found installed, kept between ballots
  const std::atomic<bool>& Stopped;
  int WakeFd = -1;  // readable once stopped: every wait for the server polls it
  // False once the browser has closed the connection of the ballot; empty: always waiting.
  std::function<bool()> BrowserWaiting;
};

// What a ballot gives the browser: its receipt, its signed ballot and where the browser goes.
struct BallotOutcome {
  std::vector<unsigned char> Receipt;  // DER, verified
  std::vector<unsigned char> Ballot;   // DER, as it was sent
  std::string Document;                // the server's document, for "$(Dokument)" in Target
  std::string Target;                  // the request's OkURL
};

class Ballot {
 public:
  explicit Ballot(BallotContext context);
  ~Ballot();  // Close
  Ballot(const Ballot&) = delete;
  Ballot& operator=(const Ballot&) = delete;

  // Every step below in its order. Raises KovraException; the server connection stays open
  // either way until Finish or Close, so that the browser's answer goes out first.
  BallotOutcome Run(const BallotRequest& request, const std::string& body);
  // After the browser's answer: raises 1177 when the worker was stopped meanwhile; then Close.
  void Finish();
  // The TLS session, the server socket and the key released; raises nothing.
  void Close();
  // False once the browser has gone: no reply is owed to anybody.
  bool ReplyOwed() const { return replyOwed_; }
  // The failure of another type than the program's own (a library's, out of memory) as one, 1179.
  static KovraException OwnFailure(std::exception_ptr failure);

  // The steps, public so that a test can run one on what it gives it.
  void CheckTargets(const BallotRequest& request) const;
  void ChooseSigner(const BallotRequest& request);
  void Init_SSL(const BallotRequest& request);
  void OpenServerSocket();
  void ConnectServer(const BallotRequest& request);
  // The connection of ConnectServer: directly or through a proxy, as discovery decides.
  void Connect_socket(const BallotRequest& request);
  // Server name and host-name check from the request's server; the chain checked when VerifyFlags
  // has bit value 1. Raises with the driver's sites (1149 to 1171); Exit_SSL releases what it made.
  void OpenSession(const BallotRequest& request);
  // Signs, sends and reads the reply; a failure passes on and leaves nothing behind.
  BallotOutcome Cmd_TxSIG(const BallotRequest& request, const std::string& body);
  // Closes the session (the socket stays open); raises nothing.
  void Exit_SSL();

  // What a test gives a step in place of the steps before it.
  void UseSigner(EvpPkeyPtr key, X509Ptr cert);
  void UseServerSocket(int connected);  // owned from now on
  void UseServerStream(BioChainPtr stream);
  // What a test looks at.
  int ServerSocket() const { return socket_; }
  SSL_CTX* Context() const { return sslCtx_.get(); }
  SSL* Session() const { return ssl_.get(); }
  X509* PeerCert() const { return peerCert_.get(); }
  BIO* Stream() const { return sslBio_.get(); }
  bool HoldsBallot() const { return ballotCms_ != nullptr; }
  // The earliest receipt time accepted: TimeTolerance before the ballot was signed.
  std::chrono::system_clock::time_point ReceiptNotBefore() const { return receiptNotBefore_; }

 private:
  pki::PkiSite Site(const BallotRequest& request);
  bool VerifyCert(const BallotRequest& request, X509* cert, char kind);
  X509StorePtr LoadCerts(const BallotRequest& request, char kind);
  void EnsureBrowserWaiting();
  std::vector<unsigned char> SignBallot(const BallotRequest& request, const std::string& body);
  void SendBallot(const BallotRequest& request, const std::vector<unsigned char>& der);
  BallotOutcome ReadServerReply(const BallotRequest& request);

  BallotContext ctx_;
  Progress progress_;
  bool replyOwed_ = true;
  // The prompt of this ballot's key, told who asks; declared before the key it serves.
  std::unique_ptr<IPinPrompt> pin_;
  EvpPkeyPtr key_;  // its token key and session go with it
  X509Ptr cert_;
  int socket_ = -1;
  SslCtxPtr sslCtx_;
  SslPtr ssl_;
  X509Ptr peerCert_;
  BioChainPtr sslBio_;  // the line reader over the TLS stream; refers to ssl_ without owning it
  // The bounds on every wait for the server (made by OpenSession; its deadline, the setting
  // ExchangeDeadline, starts once the ballot has been sent).
  std::shared_ptr<ServerWaits> waits_;
  CmsPtr ballotCms_;  // the ballot being submitted, decoded, until its receipt is checked
  std::chrono::system_clock::time_point receiptNotBefore_{};
  bool receiptRead_ = false;  // a receipt read whole and verified
};

}  // namespace kovrax
