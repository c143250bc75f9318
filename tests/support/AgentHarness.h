// What an end-to-end run needs: the fixture PKI of voter and ballot service, a SoftHSM2 token
// with the voter's RSA key, certificate stores in a temporary folder, the headless agent as a
// child process, and a browser that speaks HTTP to it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/BallotServerDouble.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/SoftHsmToken.h"
#include "support/TestPki.h"

namespace kovrax::test {

// Voter side and server side, token and stores; made once per test program.
class AgentWorld {
 public:
  AgentWorld();
  TempDir dir;
  BallotPki ballot;
  Authority voterCa;
  KeyPtr voterKey;
  CertPtr voterCert;
  std::unique_ptr<SoftHsmToken> token;

  std::string VoterCaPem() const { return dir / "voter-ca.pem"; }
  std::string ServerCaPem() const { return dir / "server-ca.pem"; }
};

// The configuration an agent needs in this world: ballot hosts, token module, stores (the
// user's in userStoreDir), issuer list with the fixture authorities, the voter's certificate; no
// pause before sending.
std::map<std::string, std::string> AgentSettings(const AgentWorld& world, const std::string& userStoreDir,
                                                 const std::string& ballotHosts);

// The headless agent with its own configuration file, stores,
// token and a clean environment. Stopped with SIGTERM when the object goes.
class AgentProcess {
 public:
  // settings: extra "Name = value" lines on top of those the world needs.
  // binary: the agent program, run as "binary --headless PORT".
  AgentProcess(const AgentWorld& world, const std::string& binary, const std::string& ballotHosts,
               const std::map<std::string, std::string>& settings = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return child_->Pid(); }
  bool Running() const { return child_->Running(); }
  // Everything the agent printed so far.
  std::string Log() const;
  // Peak resident memory in KiB (VmHWM), -1 when unknown.
  long PeakRssKiB() const { return child_->StatusKiB("VmHWM"); }
  // Resident memory now in KiB (VmRSS), -1 when unknown.
  long RssKiB() const { return child_->StatusKiB("VmRSS"); }
  // SIGTERM, bounded wait (then SIGKILL); the exit status, or -1 when it had to be killed.
  int Stop() { return child_->Stop(std::chrono::seconds(15)); }

 private:
  std::string dir_;
  std::string logPath_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// Form encoding of a query value (every byte but letters, digits and "-_.~" as %XX).
std::string QueryEncode(const std::string& text);
// "+" as space and %XX as the byte.
std::string QueryDecode(const std::string& text);

// The browser's POST of a ballot form to the agent.
// The page's origin is that of "Server" (the voting page lives on the ballot host), or the one given.
std::string BallotPost(const std::map<std::string, std::string>& query, const std::string& body);
std::string BallotPost(const std::map<std::string, std::string>& query, const std::string& body,
                       const std::string& origin);
// A GET of a path.
std::string Get(const std::string& path);
// A GET of a path as a page of origin fetches it from script.
std::string Get(const std::string& path, const std::string& origin);

// A reply split up: status line, header fields (names as sent), body.
struct HttpReply {
  std::string statusLine;
  std::map<std::string, std::string> fields;
  std::string body;
  bool ok = false;  // the header ended with an empty line
};
HttpReply ParseReply(const std::string& raw);

// The query values of a URL, decoded.
std::map<std::string, std::string> QueryOf(const std::string& url);

}  // namespace kovrax::test
