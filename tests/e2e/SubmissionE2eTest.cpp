// One ballot through the running agent: browser POST, voter's key on a SoftHSM2 token, TLS to a
// ballot server on loopback (directly or through a proxy), receipt check, redirect, downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/Messages.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/ConnectProxy.h"
#include "support/Socks4Proxy.h"
#include "support/TestPki.h"

namespace kovrax::test {
namespace {

const std::string kBody = "kandidat=3&ime=Janez+Novak&opomba=%C4%8Dez";
// A host name that the configuration allows but that does not fit the server name buffer.
const std::string kLongHost = std::string(250, 'v') + ".example";

class SubmissionE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new AgentWorld;
    server_ = new BallotServerDouble(world_->ballot);
    agent_ = new AgentProcess(*world_, KOVRAX_BINARY, BallotHosts());
  }
  static void TearDownTestSuite() {
    // Every submission above, failed or not, went through this one agent: it must end cleanly
    // (under the sanitizers that includes no leak).
    EXPECT_EQ(agent_->Stop(), 0) << agent_->Log();
    EXPECT_EQ(agent_->Log().find("Sanitizer"), std::string::npos) << agent_->Log();
    delete agent_;
    delete server_;
    delete world_;
  }

  static std::string BallotHosts() { return "localhost:" + std::to_string(server_->Port()) + "," + kLongHost; }
  static std::string Site() { return "https://localhost:" + std::to_string(server_->Port()); }

  static std::map<std::string, std::string> Query() {
    return {{"Server", Site() + "/glasuj"},
            {"OkURL", Site() + "/ok?doc=$(Dokument)"},
            {"ErrUrl", Site() + "/err?code=$(Koda)&msg=$(Opis)"},
            {"Povratnica", "/povratnica"},
            {"Glasovnica", "/glasovnica"}};
  }

  // The whole reply must be one redirect, nothing before or after it.
  static std::string RedirectTarget(const std::string& raw) {
    const std::string head = "HTTP/1.1 302\r\nLocation: ";
    EXPECT_EQ(raw.rfind(head, 0), 0u) << raw;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "second reply: " << raw;
    size_t end = raw.find("\r\n\r\n");
    EXPECT_EQ(end + 4, raw.size()) << raw;
    if (raw.rfind(head, 0) != 0 || end == std::string::npos) return {};
    return raw.substr(head.size(), end - head.size());
  }

  static void ExpectSucceeds(AgentProcess& agent, const std::string& document = "") {
    std::string target = RedirectTarget(Exchange(agent.Port(), BallotPost(Query(), kBody)).bytes);
    EXPECT_EQ(target, Site() + "/ok?doc=" + document) << agent.Log();
  }

  // The error redirect's code (its Line after "@") and text.
  static std::pair<std::string, std::string> ExpectFails(AgentProcess& agent,
                                                         const std::map<std::string, std::string>& query) {
    // Posted by the voting page, whatever server it names.
    std::string target = RedirectTarget(Exchange(agent.Port(), BallotPost(query, kBody, Site())).bytes);
    EXPECT_EQ(target.rfind(Site() + "/err?", 0), 0u) << target;
    auto values = QueryOf(target);
    std::string code = values["code"];
    return {code.substr(code.find('@') + 1), values["msg"]};
  }

  static AgentWorld* world_;
  static BallotServerDouble* server_;
  static AgentProcess* agent_;
};

AgentWorld* SubmissionE2eTest::world_ = nullptr;
BallotServerDouble* SubmissionE2eTest::server_ = nullptr;
AgentProcess* SubmissionE2eTest::agent_ = nullptr;

TEST_F(SubmissionE2eTest, DirectSubmissionRedirectsAndServesVerifiableReceiptAndBallot) {
  server_->SetMode(ServerMode::OkDocument);
  server_->SetChunked(false);
  const size_t before = server_->Requests().size();
  ExpectSucceeds(*agent_, "42");

  ASSERT_EQ(server_->Requests().size(), before + 1);
  const SeenRequest seen = server_->Requests().back();
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.host, "localhost");
  EXPECT_EQ(seen.profile, "3016");
  EXPECT_EQ(seen.signedContent, kBody + "&Kovra-Streznik=" + QueryEncode(Site() + "/glasuj") + "&Kovra-Profil=3016");

  // Both downloads, twice each, the same bytes.
  HttpReply receipt = ParseReply(Exchange(agent_->Port(), Get("/povratnica")).bytes);
  HttpReply ballot = ParseReply(Exchange(agent_->Port(), Get("/glasovnica")).bytes);
  EXPECT_EQ(receipt.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(ballot.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(receipt.fields["Content-Length"], std::to_string(receipt.body.size()));
  EXPECT_EQ(Bytes(ballot.body.begin(), ballot.body.end()), seen.body);
  EXPECT_EQ(ParseReply(Exchange(agent_->Port(), Get("/povratnica")).bytes).body, receipt.body);

  // The ballot service's page may read both from script; a foreign page may not.
  for (const char* path : {"/povratnica", "/glasovnica"}) {
    HttpReply own = ParseReply(Exchange(agent_->Port(), Get(path, Site())).bytes);
    EXPECT_EQ(own.fields["Access-Control-Allow-Origin"], Site()) << path;
    HttpReply foreign = ParseReply(Exchange(agent_->Port(), Get(path, "https://elsewhere.example")).bytes);
    EXPECT_EQ(foreign.statusLine, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(foreign.fields.count("Access-Control-Allow-Origin"), 0u) << path;
    EXPECT_EQ(foreign.fields["Vary"], "Origin") << path;
  }

  TempDir dir;
  WriteFile(dir / "receipt.der", receipt.body);
  WriteFile(dir / "ballot.der", ballot.body);
  std::string out;
  EXPECT_EQ(RunCommand("openssl cms -verify -binary -inform DER -in " + (dir / "ballot.der") + " -CAfile " +
                       world_->VoterCaPem() + " -out " + (dir / "content.txt")),
            0);
  EXPECT_EQ(ReadFile(dir / "content.txt"), seen.signedContent);
  EXPECT_EQ(RunCommand("openssl cms -verify_receipt " + (dir / "receipt.der") + " -rctform DER -in " +
                           (dir / "ballot.der") + " -inform DER -CAfile " + world_->ServerCaPem(),
                       &out),
            0)
      << out;
}

// The harness hands the token's PIN in through the environment, as automation does.
TEST_F(SubmissionE2eTest, PinFromTheEnvironmentIsAWarningAtStart) {
  const std::string log = agent_->Log();
  const size_t warning = log.find("O: KOVRAX_PKCS11_PIN is set: ");
  EXPECT_NE(warning, std::string::npos) << log;
  EXPECT_LT(warning, log.find("listening on 127.0.0.1:")) << log;
}

// How each reply is read and judged is the reply reader's (ReplyReaderTlsTest); here, that the
// failure reaches the page with its line and text and the agent serves the next ballot.
TEST_F(SubmissionE2eTest, EachServerMisbehaviourGivesItsErrorAndTheNextSubmissionSucceeds) {
  struct Case {
    ServerMode mode;
    std::string line;
    std::string message;  // prefix of the text
  };
  const Case cases[] = {
      {ServerMode::Err, "1510", "Volitve so zaključene"},
      {ServerMode::WrongIdentifier, "1543", LoadStr(1019)},
      {ServerMode::TimeOutsideWindow, "1573", "Napačen čas ("},
  };
  server_->SetChunked(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " " + c.message);
    server_->SetMode(c.mode);
    auto [line, message] = ExpectFails(*agent_, Query());
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // A failed submission leaves nothing to download.
    EXPECT_NE(ParseReply(Exchange(agent_->Port(), Get("/povratnica")).bytes).statusLine, "HTTP/1.1 200 OK");

    server_->SetMode(ServerMode::Ok);
    ExpectSucceeds(*agent_);
  }
  EXPECT_TRUE(agent_->Running());
}

// Servers that would hold the voter: each ends in its own error within the exchange's deadline
// (2 s here), and the agent goes on serving.
TEST_F(SubmissionE2eTest, HostileRepliesEndInTheirErrorsWithinTheDeadline) {
  AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts(), {{"ExchangeDeadline", "2"}});
  const struct {
    ServerMode mode;
    std::string line;
    std::string message;
  } cases[] = {
      {ServerMode::LyingReceipt, "1525", LoadStr(1020)},
      {ServerMode::Dribble, "1513", FmtLoadStr(1071, {2LL})},
      {ServerMode::EndlessHeader, "1512", FmtLoadStr(1072, {100LL})},
  };
  server_->SetChunked(false);
  server_->SetDribbleInterval(std::chrono::milliseconds(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server_->SetMode(c.mode);
    auto [line, message] = ExpectFails(agent, Query());
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(message, c.message);
  }
  server_->SetMode(ServerMode::Ok);
  ExpectSucceeds(agent);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  EXPECT_EQ(agent.Log().find("Sanitizer"), std::string::npos) << agent.Log();
}

// SIGTERM while the server dribbles its header (deadline 60 s): the agent ends at once and cleanly
// (a hang would reach the harness's bound and be killed, status -1).
TEST_F(SubmissionE2eTest, SigtermDuringADribbleEndsTheAgent) {
  AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts());
  server_->SetMode(ServerMode::Dribble);
  server_->SetDribbleInterval(std::chrono::milliseconds(500));
  const size_t before = server_->Requests().size();
  Received browser;
  std::thread voter([&] { browser = Exchange(agent.Port(), BallotPost(Query(), kBody)); });
  ASSERT_TRUE(server_->WaitRequests(before + 1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  RecordProperty(
      "stop_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()));
  voter.join();
  EXPECT_TRUE(browser.closed);
  EXPECT_NE(agent.Log().find("R: " + LoadStr(1003)), std::string::npos) << agent.Log();
  EXPECT_EQ(agent.Log().find("Sanitizer"), std::string::npos) << agent.Log();
  server_->SetMode(ServerMode::Ok);
}

// Firefox opens a connection to the agent and closes it without a byte between the ballot and
// the landing page's fetch of the receipt; a page of another site posts in between as well.
TEST_F(SubmissionE2eTest, EmptyConnectionOrForeignPostKeepsTheDownloads) {
  server_->SetMode(ServerMode::Ok);
  ExpectSucceeds(*agent_);
  {
    Fd idle = Connect(agent_->Port());
    ASSERT_GE(idle.get(), 0);
  }
  EXPECT_EQ(ParseReply(Exchange(agent_->Port(), BallotPost(Query(), kBody, "https://evil.example")).bytes).statusLine,
            "HTTP/1.1 302");
  for (const char* path : {"/povratnica", "/glasovnica"}) {
    HttpReply r = ParseReply(Exchange(agent_->Port(), Get(path, Site())).bytes);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(r.fields["Access-Control-Allow-Origin"], Site()) << path;
  }
}

TEST_F(SubmissionE2eTest, PostInBetweenStopsServingTheFetchPaths) {
  server_->SetMode(ServerMode::Ok);
  ExpectSucceeds(*agent_);
  EXPECT_EQ(ParseReply(Exchange(agent_->Port(), Get("/glasovnica")).bytes).statusLine, "HTTP/1.1 200 OK");

  auto query = Query();
  query["Server"] = "https://elsewhere.example/glasuj";
  ExpectFails(*agent_, query);
  for (const char* path : {"/povratnica", "/glasovnica"}) {
    HttpReply r = ParseReply(Exchange(agent_->Port(), Get(path)).bytes);
    EXPECT_NE(r.statusLine, "HTTP/1.1 200 OK") << path;
  }
}

TEST_F(SubmissionE2eTest, DriverRefusalsGiveTheirLine) {
  struct Case {
    std::string server;
    std::string line;
    int message;
  };
  const Case cases[] = {
      {"https://elsewhere.example/glasuj", "1099", 1055},
      {Site(), "1113", 1058},
      // The host part ends where the address check ended it: no path follows it here.
      {Site() + "#a b:1/glasuj", "1113", 1058},
      {Site() + "?x/glasuj", "1113", 1058},
      {"https://" + kLongHost + "/glasuj", "1114", 1058},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto query = Query();
    query["Server"] = c.server;
    auto [line, message] = ExpectFails(*agent_, query);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(message, LoadStr(c.message));
  }
  auto query = Query();
  query["OkURL"] = "https://elsewhere.example/ok";
  auto [line, message] = ExpectFails(*agent_, query);
  EXPECT_EQ(line, "1101");
  server_->SetMode(ServerMode::Ok);
  ExpectSucceeds(*agent_);
}

// Through a proxy: its own agent, whose configuration names the proxy; stopped cleanly after.
class ProxyE2eTest : public SubmissionE2eTest {
 protected:
  void RunThrough(const std::map<std::string, std::string>& settings) {
    server_->SetMode(ServerMode::Ok);
    server_->SetChunked(false);
    AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts(), settings);
    ExpectSucceeds(agent);
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    EXPECT_EQ(agent.Log().find("Sanitizer"), std::string::npos) << agent.Log();
  }
};

TEST_F(ProxyE2eTest, ThroughHttpsConnectProxy) {
  ConnectProxy proxy;
  RunThrough({{"ProxyServer", "https=" + proxy.Address()}});
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT localhost:" + std::to_string(server_->Port()) + " HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests()[0];
}

// Whatever the page and the browser send, the proxy hears of the checked host and a version it knows.
TEST_F(ProxyE2eTest, ConnectNamesExactlyTheCheckedHost) {
  server_->SetMode(ServerMode::Ok);
  ConnectProxy proxy;
  AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts(), {{"ProxyServer", "https=" + proxy.Address()}});
  auto query = Query();
  query["Server"] = Site() + "#a b:1/glasuj";
  auto [line, message] = ExpectFails(agent, query);
  EXPECT_EQ(line, "1113");
  EXPECT_TRUE(proxy.Requests().empty());

  std::string post = BallotPost(Query(), kBody);
  post.replace(post.find(" HTTP/1.1\r\n"), 11, " HTTP/9.9\r\n");
  EXPECT_EQ(RedirectTarget(Exchange(agent.Port(), post).bytes), Site() + "/ok?doc=") << agent.Log();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT localhost:" + std::to_string(server_->Port()) + " HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests()[0];
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
}

TEST_F(ProxyE2eTest, ThroughSocks4Proxy) {
  Socks4Proxy proxy;
  RunThrough({{"ProxyServer", "socks=" + proxy.Address()}});
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].port, server_->Port());
  EXPECT_EQ(proxy.Requests()[0].address, "127.0.0.1");
}

// A ballot server whose name only the proxy resolves, as behind office proxies: the name goes in
// the CONNECT line and in a SOCKS 4a request, "Host" carries it, the certificate is checked for it.
TEST_F(ProxyE2eTest, ServerNameOnlyTheProxyResolves) {
  const std::string hostport = std::string(kProxyOnlyHost) + ":" + std::to_string(server_->Port());
  const std::string site = "https://" + hostport;
  const std::map<std::string, std::string> query{{"Server", site + "/glasuj"},
                                                 {"OkURL", site + "/ok?doc=$(Dokument)"},
                                                 {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}};
  server_->SetMode(ServerMode::Ok);
  server_->SetChunked(false);
  ConnectProxy https;
  Socks4Proxy socks;
  for (const std::string& proxy : {"https=" + https.Address(), "socks=" + socks.Address()}) {
    SCOPED_TRACE(proxy);
    AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts() + "," + hostport, {{"ProxyServer", proxy}});
    EXPECT_EQ(RedirectTarget(Exchange(agent.Port(), BallotPost(query, kBody)).bytes), site + "/ok?doc=") << agent.Log();
    ASSERT_FALSE(server_->Requests().empty());
    EXPECT_EQ(server_->Requests().back().host, kProxyOnlyHost);
    EXPECT_EQ(server_->Requests().back().problem, "");
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  }
  ASSERT_EQ(https.Requests().size(), 1u);
  EXPECT_EQ(https.Requests()[0].rfind("CONNECT " + hostport + " HTTP/1.1\r\n", 0), 0u) << https.Requests()[0];
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].address, "0.0.0.1");
  EXPECT_EQ(socks.Requests()[0].host, kProxyOnlyHost);
}

TEST_F(ProxyE2eTest, ThroughProxyNamedByPacScript) {
  ConnectProxy proxy;
  TempDir dir;
  WriteFile(dir / "proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  return host == \"localhost\" ? \"PROXY " +
                proxy.Address() + "\" : \"DIRECT\";\n}\n");
  RunThrough({{"ProxyAutoConfigUrl", "file://" + (dir / "proxy.pac")}});
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT localhost:", 0), 0u);
}

// An office script as browsers run it: alert() for tracing, the name and address helpers, and an
// answer whose first entry the agent cannot use. The ballot goes through the proxy it names, and
// the log says so.
TEST_F(ProxyE2eTest, ThroughProxyOfAnOfficeScriptUsingTheBrowserHelpers) {
  ConnectProxy proxy;
  TempDir dir;
  // The first entry is a kind the agent cannot speak; the second is written in lower case.
  const std::string answer = "'HTTPS tls.corp.example:443; proxy " + proxy.Address() + ";'";
  WriteFile(dir / "office.pac",
            "function FindProxyForURL(url, host) {\n"
            "  alert('PAC ' + url);\n"
            "  if (dnsDomainIs(host, '.corp.example') || shExpMatch(host, '*.intranet')) return 'DIRECT';\n"
            "  if (isPlainHostName(host) && !localHostOrDomainIs(host, 'localhost')) return 'DIRECT';\n"
            "  if (!isResolvable(host) || !isInNet(host, '127.0.0.0', '255.0.0.0')) return 'DIRECT';\n"
            "  var me = myIpAddress();\n"
            "  if (convert_addr(dnsResolve(host)) != convert_addr('127.0.0.1')) return 'DIRECT';\n"
            "  if (!weekdayRange('SUN', 'SAT') || dnsDomainLevels(host) != 0) return 'DIRECT';\n"
            "  alert('via proxy for ' + host + (me ? '' : ' without an address'));\n"
            "  return " +
                answer +
                ";\n"
                "}\n");
  const std::string url = "file://" + (dir / "office.pac");
  server_->SetMode(ServerMode::Ok);
  server_->SetChunked(false);
  AgentProcess agent(*world_, KOVRAX_BINARY, BallotHosts(), {{"ProxyAutoConfigUrl", url}});
  ExpectSucceeds(agent);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT localhost:", 0), 0u);
  const std::string log = agent.Log();
  EXPECT_NE(log.find("B: Skript: PAC https://localhost\n"), std::string::npos) << log;
  EXPECT_NE(log.find("B: Skript: via proxy for localhost\n"), std::string::npos) << log;
  EXPECT_NE(log.find("B: Proxy: HTTPS proxy " + proxy.Address() + " (skript " + url + ")\n"), std::string::npos) << log;
  EXPECT_EQ(agent.Stop(), 0) << log;
  EXPECT_EQ(agent.Log().find("Sanitizer"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace kovrax::test
