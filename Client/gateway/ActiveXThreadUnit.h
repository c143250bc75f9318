// TActiveXThread: the gateway worker. It owns the local HTTP endpoint and every object of a
// submission; its methods are implemented in one file per concern across the subsystem folders.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "base/Dialogs.h"
#include "base/KovraException.h"
#include "base/Notify.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "base/SslOwners.h"
#include "pki/TrustCache.h"

namespace kovrax {

class THTTPHeader;
class ServerWaits;         // net/TlsClient.h
enum class StoreLocation;  // platform/CertStore.h

constexpr int kInvalidSocket = -1;

// Where a log line was posted. clang before 15 over libstdc++ has no std::source_location (the
// fuzz build); the compiler's builtins stand in for it there, with the bare function name.
#if defined(__cpp_lib_source_location)
using TSourceLocation = std::source_location;
#else
struct TSourceLocation {
  static constexpr TSourceLocation current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    return TSourceLocation{file, function, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return function_; }
  constexpr unsigned line() const { return static_cast<unsigned>(line_); }
  const char* file_ = "";
  const char* function_ = "";
  int line_ = 0;
};
#endif

// The setting ExchangeDeadline in seconds: its default when it is no positive number.
constexpr int kDefaultExchangeDeadline = 60;
int ExchangeDeadlineSeconds(const TSettings& settings);
// The setting DownloadLifetime in minutes; 10 when it is no positive number.
std::chrono::minutes DownloadLifetime(const TSettings& settings);

class TActiveXThread {
 public:
  // The worker owns its copy of the settings from now on. The thread starts running at once.
  TActiveXThread(TSettings settings, TServices services);
  ~TActiveXThread();
  TActiveXThread(const TActiveXThread&) = delete;
  TActiveXThread& operator=(const TActiveXThread&) = delete;

  // The owner's stop: set Terminated, wake whatever the thread blocks in, join. Idempotent.
  void Stop();
  // Waits until the listener is bound; the port in use, or -1 when the gateway ended or the wait timed out.
  int WaitListening(std::chrono::milliseconds timeout);
  // True once Execute has returned.
  bool Finished() const { return finished_.load(); }

  // ---- gateway: thread body, notifications, request parameters (gateway/) ----
  void Execute();
  void Notify(int code, long long value);
  // A log line; the diagnostics log records where it was posted, or for a failure where it was raised.
  void PostText(const std::string& utf8, TSourceLocation where = TSourceLocation::current());
  void PostText(const std::string& utf8, const KovraException& raised);
  void PostSslErrors();
  std::string GetParam(const std::string& name, const std::string& def) const;
  // A browser target ("OkURL", "ErrUrl") of the request. A prepared reply is the agent speaking
  // with the request's bytes: only a ballot page's POST may give one; elsewhere def stands.
  std::string TargetParam(const std::string& name, const std::string& def) const;
  // True when the request's Origin is a page allowed to post ballots (BallotHost, PageOrigins).
  bool FromBallotPage() const;
  // False once the browser has closed the connection being served: nobody waits for the reply.
  bool BrowserWaiting() const;
  // Wipes the last receipt and ballot and forgets their fetch paths.
  void ForgetDownloads();
  // From now on the kept receipt and ballot live for lifetime, then are wiped; a successful
  // ballot sets it from DownloadLifetime.
  void KeepDownloadsFor(std::chrono::milliseconds lifetime);

  // ---- gateway: requests, URL codec, replies (gateway/) ----
  void HTTP_Get(const std::string& path);
  void HTTP_Post(const std::string& path);
  bool IsAllowedUrl(const std::string& url) const;
  bool IsValidTarget(const std::string& text) const;
  static std::string URLDecode(const std::string& text);
  static std::string URLEncode(const std::string& text);
  void GetReceipt();
  void GetBallot();
  void GetStatus();
  void Redirect(int socket, const std::string& target, int flags);
  std::string URLReencode(const std::string& url, int flags);
  void SendError(const KovraException& e, const std::string& defaultTarget);

  // ---- gateway: bounds of one request and the owner's wake-up (gateway/) ----
  // The rest of a header after its first data, and then the body, must each arrive within this time.
  std::atomic<int> ReadTimeoutMs{10000};
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr long long kMaxBodyBytes = 1024 * 1024;
  // Readable once Stop() was called: blocking waits of the worker poll it beside their socket.
  int WakeFd() const { return wakeFd_; }
  // Shuts down (both directions) and closes ClientSocket when valid; worker thread only.
  void CloseClient();
  // Sends all of data on the browser connection in one call; true when it went out whole.
  bool SendToClient(const std::string& data);
  // One connection of the serving loop, the one in ClientSocket: its request, the reply, the
  // close. Public for fuzzing, which hands it one end of a socket pair.
  void ServeConnection();

  // ---- submission (submission/) ----
  void Pravi_Kovra(const std::string& path, const std::string& body);
  void Cmd_TxSIG(const std::string& path, const std::string& body);
  static CmsReceiptRequestPtr GetReceiptRequest(const std::string& profile);
  // Everything after the ballot has been sent: the server's reply and the receipt check against
  // BallotCms. Raises KovraException; Cmd_TxSIG's clean-up then empties Receipt and Ballot.
  void ReadServerReply(const std::string& path);
  // The ballot being submitted, decoded, and the earliest receipt time accepted (now minus
  // TimeTolerance when the ballot was encoded). Set by Cmd_TxSIG before ReadServerReply runs;
  // BallotCms is released when Cmd_TxSIG returns or fails.
  CmsPtr BallotCms;
  std::chrono::system_clock::time_point ReceiptNotBefore{};
  // The bounds on every wait for the server in the current session (made by OpenSession; its
  // deadline, the setting ExchangeDeadline, starts once the ballot has been sent).
  std::shared_ptr<ServerWaits> ServerWait;

  // ---- certificates and trust (pki/) ----
  // False (both outputs empty) when no usable certificate and key were chosen.
  bool LoadFromCAPI(EvpPkeyPtr& key, X509Ptr& cert);
  bool VerifyCert(X509* cert, char kind);
  X509StorePtr LoadCerts(char kind);
  void CheckRoots();
  void LoadFromStore(X509_STORE* store, const std::vector<std::string>& permitted, const std::string& storeName,
                     StoreLocation location);
  void InstallRoot(const std::vector<unsigned char>& der, const std::string& storeName);
  static std::vector<std::string> GetIssuerFPs(const std::string& builtIn, const std::string& param, char kind);
  static X509Ptr GetX509(const unsigned char* der, std::size_t len);
  static std::string CertThumbprint(X509* cert);

  // ---- TLS and the way to the server (net/) ----
  SslCtxPtr Init_SSL();
  // Opens TLS on the connected ServerSocket: server name ServerHost (Connect_socket sets it from
  // the host and port it parsed), handshake, PeerCert, its check when VerifyFlags has bit value 1
  // (chain to a server-side anchor and the name ServerHost), then SslBio with the line reader.
  // Raises with the driver's sites (1149 to 1171); Exit_SSL releases whatever it made.
  void OpenSession();
  // Closes the session and frees SslBio, Ssl, SslCtx and PeerCert in that order (the socket
  // stays open); raises nothing.
  void Exit_SSL();
  void Connect_socket(const std::string& hostport);

  // ---- state: the fields of the worker, under their own names ----
  // The PIN prompt of the current ballot's key, told who asks; declared before the key it serves.
  std::unique_ptr<IPinPrompt> BallotPin;
  EvpPkeyPtr SignerKey;  // its token key and session go with it
  X509Ptr SignerCert;
  SslCtxPtr SslCtx;
  SslPtr Ssl;
  BioChainPtr SslBio;  // the line reader over the TLS stream; refers to Ssl without owning it
  X509Ptr PeerCert;
  std::vector<unsigned char> Receipt;  // empty means none
  std::vector<unsigned char> Ballot;   // empty means none
  std::unique_ptr<THTTPHeader> Header;
  std::string ReceiptFetchPath;
  std::string BallotFetchPath;
  std::string LastErrUrl;
  bool ReplyPending = false;
  std::string ServerHost;  // at most 255 bytes
  std::array<bool, 5> RootFlags{};
  pki::TrustCache Trust;  // trust material kept between ballots; worker thread only
  int ServerSocket = kInvalidSocket;
  std::atomic<int> ListenSocket{kInvalidSocket};
  std::atomic<int> ClientSocket{kInvalidSocket};

  TSettings Settings;
  TServices Services;
  std::atomic<bool> Terminated{false};

 private:
  void Run();  // Execute plus the bookkeeping of WaitListening/Finished

  // Runs step and swallows whatever it raises: for reporting a failure, and for the error reply
  // of a failed submission, where a second failure has nowhere to go and what follows must run.
  static void Quietly(const std::function<void()>& step) noexcept;
  // The request handlers' catch-everything around handle: a KovraException goes to onFailure
  // and then to the log as "R: " plus its message, any other exception to the log as "R: " plus
  // entry 1044. Failures while reporting are swallowed. True when handle ran through.
  bool HandleRequest(const std::function<void()>& handle, const std::function<void(const KovraException&)>& onFailure);

  // The steps of Pravi_Kovra, in their order.
  void CheckTargets();
  void ChooseSigner();
  // Raises (no reply owed) when the browser closed the connection of the ballot.
  void EnsureBrowserWaiting();
  // The "Server" parameter: its host part (with the port, if any) and the path on the server.
  struct ServerAddress {
    std::string HostPort;
    std::string Path;
  };
  ServerAddress ParseServerAddress();
  void OpenServerSocket();
  void ConnectServer(const std::string& hostport);
  // Teardown on every way out: the TLS session, the server socket and the signer key.
  void CloseSubmission();
  void FailSubmission(const KovraException& e);
  // The steps of Cmd_TxSIG before the reply: the signed ballot (its profile returned), and the
  // request that carries it.
  std::string SignBallot(const std::string& body);
  void SendBallot(const std::string& path, const std::string& profile);

  // The steps of Execute.
  void OpenListener();                    // ListenSocket bound by the Port rules, listening, its port published
  void NewListenSocket();                 // a fresh ListenSocket in place of any earlier one
  int BindListener();                     // binds ListenSocket by the Port rules, returns the port in use
  bool TryBind(long port, int failLine);  // bound and listening, or false when the port is in use; raises on other errors
  void ServeUntilStopped();
  bool AcceptClient();                          // true with a connection in ClientSocket to serve
  bool ReadRequest(int client, int timeoutMs);  // Header read; false: the connection is done with
  void CloseListener();
  // False (the connection closed, a log line posted) for a peer of another uid.
  bool PeerIsOurUser(int client);
  // Refuses a request for another host name; true when it did.
  bool RefusedForeignHost();

  // Steady-clock milliseconds when the kept receipt and ballot are wiped; 0: kept until replaced.
  std::atomic<long long> downloadsExpireMs_{0};
  std::atomic<bool> finished_{false};
  std::mutex listenMutex_;
  std::condition_variable listenCv_;
  int boundPort_ = 0;  // 0 while binding, >0 bound, -1 gave up
  std::thread thread_;
  void PostTextFrom(const std::string& utf8, const TLogSite& site);
  int wakeFd_ = -1;
  std::mutex socketMutex_;  // ClientSocket's close against the owner's shutdown
};

}  // namespace kovrax
