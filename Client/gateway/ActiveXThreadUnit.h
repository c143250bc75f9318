// TActiveXThread: the gateway worker. It owns the local HTTP endpoint: the listener, the serving
// loop, the request reader and the replies, and what lives from one request to the next (the
// last ballot's downloads and error target, the trust material). Each ballot it serves is an
// object of its own (ballot/Ballot.h) built from the request value (ballot/BallotRequest.h).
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

#include "ballot/BallotRequest.h"
#include "ballot/Progress.h"
#include "base/KovraException.h"
#include "base/Services.h"
#include "base/Settings.h"
#include "pki/TrustCache.h"

namespace kovrax {

class THTTPHeader;
class Ballot;
struct BallotOutcome;

constexpr int kInvalidSocket = -1;

// The setting DownloadLifetime in minutes; 10 when it is no positive number.
std::chrono::minutes DownloadLifetime(const TSettings& settings);

// What a successful ballot leaves for its page: the receipt and the signed ballot under their
// fetch paths, and the error target of the requests that fetch them.
struct KeptBallot {
  std::vector<unsigned char> Receipt;  // empty means none
  std::vector<unsigned char> Ballot;   // empty means none
  std::string ReceiptFetchPath;
  std::string BallotFetchPath;
  std::string LastErrUrl;
};

// The texts an error reply or a redirect puts in place of "$(Dokument)", "$(Koda)" and "$(Opis)".
struct ReplySlots {
  std::string ReceiptDocument;
  std::string ErrorCode;
  std::string ErrorText;
};

class TActiveXThread {
 public:
  // The worker owns its copy of the settings from now on. The thread starts running at once.
  TActiveXThread(TSettings settings, TServices services);
  // No thread and no listener: the caller serves connections one by one (ServeConnection).
  struct ServeOnCaller {};
  TActiveXThread(TSettings settings, TServices services, ServeOnCaller);
  ~TActiveXThread();
  TActiveXThread(const TActiveXThread&) = delete;
  TActiveXThread& operator=(const TActiveXThread&) = delete;

  // The owner's stop: set Terminated, wake whatever the thread blocks in, join. Idempotent.
  void Stop();
  // Waits until the listener is bound; the port in use, or -1 when the gateway ended or the wait timed out.
  int WaitListening(std::chrono::milliseconds timeout);
  // True once Execute has returned.
  bool Finished() const { return finished_.load(); }
  // Readable once Stop() was called: blocking waits of the worker poll it beside their socket.
  int WakeFd() const { return wakeFd_; }
  // The settings in force; Port holds the port in use once listening.
  const TSettings& Settings() const { return settings_; }

  // The rest of a header after its first data, and then the body, must each arrive within this time.
  void SetReadTimeout(std::chrono::milliseconds timeout) { readTimeoutMs_ = static_cast<int>(timeout.count()); }
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr long long kMaxBodyBytes = 1024 * 1024;

  // One connection: its request, the reply, the close. The worker owns client from now on.
  // The serving loop's own step; public for a worker that serves on its caller (fuzzing).
  void ServeConnection(int client);

  // The last ballot's downloads, kept until replaced or forgotten, or until a lifetime set by
  // KeepDownloadsFor ends. A successful ballot keeps its own for DownloadLifetime.
  void Keep(KeptBallot kept);
  KeptBallot Kept() const;
  void KeepDownloadsFor(std::chrono::milliseconds lifetime);
  // Wipes the last receipt and ballot and forgets their fetch paths.
  void ForgetDownloads();

  // The URL codec of query values and of the targets' queries.
  static std::string URLDecode(const std::string& text);
  static std::string URLEncode(const std::string& text);
  // url with the placeholders of the slots that flags selects (1 document, 2 code, 4 text)
  // filled into its query values; raises 1027 for another scheme or a url without a path.
  static std::string URLReencode(const std::string& url, int flags, const ReplySlots& slots);

 private:
  void Run();  // Execute plus the bookkeeping of WaitListening/Finished
  void Execute();

  // The steps of Execute.
  void CheckRoots();
  // The listening socket bound by the Port rules, listening, its port published.
  void OpenListener();
  // A fresh listening socket in place of any earlier one.
  void NewListenSocket();
  // Binds the listening socket by the Port rules; the port in use.
  int BindListener();
  // Bound and listening, or false when the port is in use; raises on other errors.
  bool TryBind(long port, const RaiseSite& failAt);
  void ServeUntilStopped();
  bool AcceptClient();                          // true with a connection in clientSocket_ to serve
  bool ReadRequest(int client, int timeoutMs);  // header_ read; false: the connection is done with
  void CloseListener();
  // False (the connection closed, a log line posted) for a peer of another uid.
  bool PeerIsOurUser(int client);
  // Refuses a request for another host name; true when it did.
  bool RefusedForeignHost();
  // The connection in clientSocket_: its request, the reply, the close.
  void ServeClient();

  // The requests.
  void HTTP_Get(const BallotRequest& request, const std::string& path);
  void HTTP_Post(const BallotRequest& request);
  void ServeBallot(const BallotRequest& request, const std::string& body);
  void KeepOutcome(const BallotRequest& request, BallotOutcome outcome);
  void GetReceipt(const BallotRequest& request);
  void GetBallot(const BallotRequest& request);
  void SendDownload(const BallotRequest& request, const std::vector<unsigned char>& data, int which);
  void GetStatus(const BallotRequest& request);

  // The replies.
  void Redirect(const std::string& target, int flags, const ReplySlots& slots);
  void SendError(const BallotRequest& request, const KovraException& e, const std::string& defaultTarget);
  // Sends all of data on the browser connection in one call; true when it went out whole.
  bool SendToClient(const std::string& data);
  // Shuts down (both directions) and closes clientSocket_ when valid; worker thread only.
  void CloseClient();
  // False once the browser has closed the connection being served: nobody waits for the reply.
  bool BrowserWaiting() const;

  // Runs step and swallows whatever it raises: for reporting a failure, and for the error reply
  // of a failed submission, where a second failure has nowhere to go and what follows must run.
  static void Quietly(const std::function<void()>& step) noexcept;
  // The request handlers' catch-everything around handle: a KovraException goes to onFailure
  // and then to the log as "R: " plus its message, any other exception to the log as "R: " plus
  // entry 1044. Failures while reporting are swallowed. True when handle ran through.
  bool HandleRequest(const std::function<void()>& handle, const std::function<void(const KovraException&)>& onFailure);

  TSettings settings_;
  TServices services_;
  Progress progress_;
  std::atomic<bool> terminated_{false};
  std::atomic<int> readTimeoutMs_{10000};

  // Across requests: the last ballot's downloads, the authorities found installed, the trust
  // material. Worker thread only, but for tests that set them while it waits.
  KeptBallot kept_;
  mutable std::mutex keptMutex_;
  std::array<bool, 5> rootFlags_{};
  pki::TrustCache trust_;

  // The request being served.
  std::unique_ptr<THTTPHeader> header_;
  bool replyPending_ = false;

  std::atomic<int> listenSocket_{kInvalidSocket};
  std::atomic<int> clientSocket_{kInvalidSocket};
  // Steady-clock milliseconds when the kept receipt and ballot are wiped; 0: kept until replaced.
  std::atomic<long long> downloadsExpireMs_{0};
  std::atomic<bool> finished_{false};
  std::mutex listenMutex_;
  std::condition_variable listenCv_;
  int boundPort_ = 0;  // 0 while binding, >0 bound, -1 gave up
  std::thread thread_;
  int wakeFd_ = -1;
  std::mutex socketMutex_;  // clientSocket_'s close against the owner's shutdown
};

}  // namespace kovrax
