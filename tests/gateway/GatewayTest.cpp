// The gateway over real loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Messages.h"
#include "gateway/GatewayTestKit.h"
#include "support/AgentHarness.h"

namespace kovrax {
namespace {

using namespace kovrax::test;
using namespace std::chrono_literals;

// A ballot form as the voting page on the ballot host posts it; originLine "" sends no Origin.
std::string Form(const std::string& target, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded",
                 const std::string& originLine = "Origin: https://ballot.test\r\n") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + originLine + "Content-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "$(Koda)" and "$(Opis)" as they appear inside an ErrUrl parameter of the request.
const std::string kErrUrlParam = "ErrUrl=https%3A%2F%2Fballot.test%2Ferr%3Fc%3D%24(Koda)%26m%3D%24(Opis)";

TEST(GatewayListener, OptionsGetsExactPreflightReply) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Received r = Exchange(g.port, "OPTIONS /anything HTTP/1.1\r\nOrigin: https://ballot.test\r\n\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, kOptionsReply);
}

// Only the ballot page's own POST or OPTIONS retires the last ballot's downloads: not another
// method, not a foreign page, not a connection without a whole request line (a browser's
// speculative connection between the ballot and the fetch of its receipt).
TEST(GatewayListener, OnlyTheBallotPagesRequestsRetireTheDownloads) {
  const std::string form = "/p?Server=https://ballot.test/v";
  struct Case {
    const char* name;
    std::string request;  // sent whole, then the connection is closed for writing
    bool retires;
  } cases[] = {
      {"OPTIONS of the page", "OPTIONS / HTTP/1.1\r\nOrigin: https://ballot.test\r\n\r\n", true},
      {"POST of the page", Form(form, "a=1"), true},
      {"OPTIONS of another page", "OPTIONS / HTTP/1.1\r\nOrigin: https://evil.test\r\n\r\n", false},
      {"OPTIONS without Origin", "OPTIONS / HTTP/1.1\r\n\r\n", false},
      {"POST of another page", Form(form, "a=1", "application/x-www-form-urlencoded", "Origin: https://evil.test\r\n"),
       false},
      {"POST without Origin", Form(form, "a=1", "application/x-www-form-urlencoded", ""), false},
      {"POST of a null origin", Form(form, "a=1", "application/x-www-form-urlencoded", "Origin: null\r\n"), false},
      {"lower-case get", "get /r HTTP/1.1\r\n\r\n", false},
      {"PUT of the page", "PUT /r HTTP/1.1\r\nOrigin: https://ballot.test\r\n\r\n", false},
      {"empty connection", "", false},
      {"half a request line", "POST /p?Server=x", false},
      {"request line without version", "OPTIONS /\r\nOrigin: https://ballot.test\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    ASSERT_GT(g.port, 0);
    g.Keep({{'R', 'C', 'P'}, {}, "/r", "", "https://ballot.test/last"});
    Fd fd = Connect(g.port);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(c.request.empty() || SendAll(fd.get(), c.request));
    shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(ReadUntilClosed(fd.get(), 10s).closed);

    Received after = Exchange(g.port, "GET /r HTTP/1.1\r\n\r\n");
    if (c.retires) {
      EXPECT_EQ(after.bytes.find("RCP"), std::string::npos);
    } else {
      EXPECT_EQ(after.bytes.substr(after.bytes.size() - 3), "RCP");
      EXPECT_EQ(g.Kept().LastErrUrl, "https://ballot.test/last");
    }
  }
}

// Whatever a request carries, the agent's answer is made of its own status lines and header
// fields: no byte of the request starts a line of it. The prepared-reply target of a foreign
// page, of a GET or of an OPTIONS counts as not given.
TEST(GatewayBoundary, NoRequestBytesStartALineOfTheAnswer) {
  const std::string injected =
      "HTTP/1.1%20200%20OK%0D%0AX-Injected:%201%0D%0AContent-Type:%20text/html%0D%0A%0D%0A"
      "%3Cscript%3Eleak()%3C/script%3E";
  const std::string server = "Server=https://ballot.test/v";
  const std::vector<std::string> requests = {
      "GET /x?ErrUrl=" + injected + " HTTP/1.1\r\n\r\n",
      "GET /x?ErrURL=" + injected + "&OkURL=" + injected + " HTTP/1.1\r\nOrigin: https://ballot.test\r\n\r\n",
      "GET /x HTTP/1.1\r\n\r\n",  // after the above: nothing of theirs was kept
      "GET / X-Injected:%201\r\n\r\n",
      "GET /favicon.ico <script>\r\n\r\n",
      "OPTIONS /?ErrUrl=" + injected + " HTTP/1.1\r\nOrigin: https://evil.test\r\n\r\n",
      Form("/p?ErrUrl=" + injected, "a=1", "application/x-www-form-urlencoded", ""),
      Form("/p?" + server + "&ErrUrl=" + injected + "&OkURL=" + injected, "a=1", "application/x-www-form-urlencoded",
           "Origin: https://evil.test\r\n"),
      Form("/p?" + server + "&ErrUrl=" + injected, "a=1", "application/x-www-form-urlencoded", "Origin: null\r\n"),
      Form("/p?" + server + "&ErrUrl=https://ballot.test/e%0D%0AX-Injected:%201", "a=1"),
      "POST /p?ErrUrl=" + injected + " HTTP/1.1\r\nHost: evil.example:81\r\nOrigin: https://ballot.test\r\n\r\n",
  };
  // The agent's own replies: its fixed status lines, those of its two built-in pages, and its fields.
  std::set<std::string> statusLines = {"HTTP/1.1 200 OK", "HTTP/1.1 204 No Content", "HTTP/1.1 302",
                                       "HTTP/1.1 400 Bad Request", "HTTP/1.1 403 Forbidden"};
  for (const char* page : {"Error404", "Error500"}) statusLines.insert(ParseReply(LoadTextResource(page)).statusLine);
  const std::set<std::string> fields = {"Access-Control-Allow-Headers",
                                        "Access-Control-Allow-Origin",
                                        "Allow",
                                        "Cache-Control",
                                        "Connection",
                                        "Content-Length",
                                        "Content-Type",
                                        "Location",
                                        "Vary"};
  Gateway g;
  ASSERT_GT(g.port, 0);
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string reply = Exchange(g.port, request).bytes;
    EXPECT_EQ(reply.find("X-Injected"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("<script>"), std::string::npos) << reply;
    if (reply.empty()) {
      // Only the icon is answered with nothing: an empty reply elsewhere would hide a dropped request.
      EXPECT_EQ(request.rfind("GET /favicon.ico", 0), 0u) << "no reply";
      continue;
    }
    const HttpReply r = ParseReply(reply);
    ASSERT_TRUE(r.ok) << reply;
    EXPECT_TRUE(statusLines.count(r.statusLine)) << r.statusLine;
    for (const auto& [name, value] : r.fields) EXPECT_TRUE(fields.count(name)) << name;
  }
  EXPECT_EQ(g.Kept().LastErrUrl, "");
}

// The voter is asked only for the ballot of an allowed page: another page's, a missing or a
// null Origin ends with message 1073 (Line 3100) before the signer's choice (1104 here, with no
// certificate); the pages listed in PageOrigins count.
TEST(GatewayBoundary, OnlyAllowedPagesReachTheSigner) {
  struct Case {
    std::string originLine;
    bool allowed;
  } cases[] = {
      {"Origin: https://ballot.test\r\n", true},
      {"Origin: https://pages.test\r\n", true},
      {"Origin: https://PAGES.test:443\r\n", true},
      {"Origin: https://localhost:8443\r\n", true},
      {"Origin: https://pages.test:8443\r\n", false},
      {"Origin: http://pages.test\r\n", false},
      {"Origin: https://evil.test\r\n", false},
      {"Origin: https://ballot.test.evil.test\r\n", false},
      {"Origin: null\r\n", false},
      {"", false},
  };
  TSettings settings = TestSettings();
  settings.PageOrigins = "https://elsewhere.test, https://pages.test";
  Gateway g(settings);
  ASSERT_GT(g.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.originLine);
    g.Keep({{'R', 'C', 'P'}, {}, "/r", "", ""});
    Received r = Exchange(g.port, Form("/p?Server=https://ballot.test/v&" + kErrUrlParam, "a=1",
                                       "application/x-www-form-urlencoded", c.originLine));
    const std::string line = c.allowed ? "1104" : "3100";
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 302\r\nLocation: https://ballot.test/err?c=" + line + "&m=", 0), 0u) << r.bytes;
    // A refused page leaves the last ballot's downloads as they were.
    EXPECT_EQ(g.Kept().ReceiptFetchPath.empty(), c.allowed);
  }
  EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(MsgForeignPage)));
}

// A DNS-rebinding page's requests name the page's host: refused, and nothing changes.
TEST(GatewayBoundary, OnlyRequestsForTheLoopbackNamesAreServed) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  g.Keep({{'R', 'C', 'P'}, {}, "/r", "", ""});
  const std::string port = std::to_string(g.port);
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n\r\n" +
      LoadStr(MsgForeignHost) + "\r\n";
  struct Case {
    std::string host;  // "" sends none
    bool served;
  } cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost", true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"[::1]", true},
      {"evil.example:" + port, false},
      {"evil.example", false},
      {"127.0.0.1:1", false},
      {"localhost.evil.example", false},
      {"127.0.0.2", false},
      {"127.0.0.1:" + port + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string hostLine = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    const std::string got = Exchange(g.port, "GET /r HTTP/1.1\r\n" + hostLine + "\r\n").bytes;
    if (c.served)
      EXPECT_EQ(got.substr(got.size() - 3), "RCP");
    else
      EXPECT_EQ(got, refusal);
    // An OPTIONS of the page under another name does not retire the downloads either.
    if (!c.served) Exchange(g.port, "OPTIONS / HTTP/1.1\r\n" + hostLine + "Origin: https://ballot.test\r\n\r\n");
  }
  const std::string last = Exchange(g.port, "GET /r HTTP/1.1\r\n\r\n").bytes;
  EXPECT_EQ(last.substr(last.size() - 3), "RCP");
}

// A ballot whose browser has gone (the POST waited in the queue, its sender closed) is dropped
// before the voter is asked anything, without a reply.
TEST(GatewayBoundary, BallotWhoseBrowserHasGoneAsksNobody) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  // A silent connection keeps the agent busy for its first-data wait (1 s) meanwhile.
  Fd busy = Connect(g.port);
  ASSERT_GE(busy.get(), 0);
  {
    Fd fd = Connect(g.port);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(SendAll(fd.get(), Form("/p?Server=https://ballot.test/v&" + kErrUrlParam, "a=1")));
  }  // closed before the agent took the connection
  EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(MsgBrowserGone))) << ::testing::PrintToString(g.sink.Texts());
  // The same ballot with its browser waiting goes on to the signer's choice.
  Received r = Exchange(g.port, Form("/p?Server=https://ballot.test/v&" + kErrUrlParam, "a=1"));
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 302\r\nLocation: https://ballot.test/err?c=1104&m=", 0), 0u) << r.bytes;
}

// The last receipt and ballot are wiped when their time is up, and never cached by the browser.
TEST(GatewayBoundary, DownloadsExpireAndAreNotStored) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  g.Keep({{'R', 'C', 'P'}, {}, "/r", "", ""});
  const HttpReply fresh = ParseReply(Exchange(g.port, "GET /r HTTP/1.1\r\n\r\n").bytes);
  EXPECT_EQ(fresh.fields.at("Cache-Control"), "no-store");
  g.KeepDownloadsFor(300ms);
  // One request that changes nothing lets the worker take the lifetime into its wait (a ballot
  // sets it on the worker's own thread); then it wipes on its own, without a request to wake it.
  Exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!g.Kept().ReceiptFetchPath.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Exchange(g.port, "GET /r HTTP/1.1\r\n\r\n").bytes, LoadTextResource("Error404"));
  EXPECT_TRUE(g.Kept().Receipt.empty());
}

// Another account on the machine reaches the port but gets nothing from the voter's agent.
TEST(GatewayBoundary, ConnectionsOfAnotherUidGetNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid (the suite runs as root in CI)";
  Gateway g;
  ASSERT_GT(g.port, 0);
  g.Keep({{'R', 'C', 'P'}, {}, "/r", "", ""});
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the test process has threads.
    close(pipeFds[0]);
    long got = -1;
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(g.port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      static const char kGet[] = "GET /r HTTP/1.1\r\n\r\n";
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send(fd, kGet, sizeof kGet - 1, 0) > 0) {
        char buffer[4096];
        got = 0;
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got += n;
        if (n < 0 && errno != ECONNRESET) got = -2;
      }
    }
    ssize_t ignored = write(pipeFds[1], &got, sizeof got);
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  long got = -3;
  ASSERT_EQ(read(pipeFds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(got, 0) << "bytes the other uid received (-1: could not connect, -2: no end)";
  EXPECT_TRUE(g.sink.WaitForText("R: " + FmtLoadStr(MsgForeignUser, {"65534"})));
  // The voter's own account is served as before.
  const std::string own = Exchange(g.port, "GET /r HTTP/1.1\r\n\r\n").bytes;
  EXPECT_EQ(own.substr(own.size() - 3), "RCP");
}

TEST(GatewayBoundary, DownloadLifetimeSetting) {
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {{"10", 10}, {"1", 1}, {"90", 90}, {"", 10}, {"0", 10}, {"-5", 10}, {"x", 10}};
  for (const Case& c : cases) {
    TSettings s;
    s.DownloadLifetime = c.text;
    EXPECT_EQ(DownloadLifetime(s).count(), c.minutes) << c.text;
  }
}

TEST(GatewayListener, SilentConnectionIsClosedWithoutBytesWhileNextIsServed) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Fd silent = Connect(g.port);
  ASSERT_GE(silent.get(), 0);
  Fd next = Connect(g.port);
  ASSERT_GE(next.get(), 0);
  ASSERT_TRUE(SendAll(next.get(), "OPTIONS / HTTP/1.1\r\n\r\n"));
  Received s = ReadUntilClosed(silent.get(), 10s);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.bytes, "");
  Received n = ReadUntilClosed(next.get(), 10s);
  EXPECT_EQ(n.bytes, kOptionsReply);
}

TEST(GatewayListener, DynamicPortSkipsPortsInUse) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int base = RandomPortBase();
    Fd first = ListenOn(base), second = ListenOn(base + 1);
    if (first.get() < 0 || second.get() < 0) continue;
    Gateway g(TestSettings("-" + std::to_string(base)));
    if (g.port != base + 2) continue;  // base+2 was taken by someone else: try elsewhere
    EXPECT_EQ(g.Settings().Port, std::to_string(base + 2));
    EXPECT_EQ(Exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n").bytes, kOptionsReply);
    return;
  }
  FAIL() << "no free run of three ports found";
}

// Two agents may bind one port while neither listens yet; the one that loses at listen must move
// on to the next port rather than end.
TEST(GatewayListener, AgentsStartedTogetherOnOneRangeEachListenOnTheirOwnPort) {
  constexpr int kAgents = 12;
  for (int round = 0; round < 50; ++round) {
    const TSettings settings = TestSettings("-" + std::to_string(RandomPortBase()));
    std::vector<std::unique_ptr<TestWorker>> agents(kAgents);
    std::atomic<int> ready{0};
    std::vector<std::thread> starters;
    for (auto& agent : agents)
      starters.emplace_back([&] {
        ++ready;
        while (ready.load() < kAgents) std::this_thread::yield();
        agent = std::make_unique<TestWorker>(settings);
      });
    for (auto& t : starters) t.join();
    std::set<int> ports;
    for (const auto& agent : agents) {
      ASSERT_GT(agent->port, 0) << "round " << round;
      ports.insert(agent->port);
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(kAgents));
  }
}

TEST(GatewayListener, FixedPortInUseEndsWith1045) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = RandomPortBase();
    Fd taken = ListenOn(port);
    if (taken.get() < 0) continue;
    Gateway g(TestSettings(std::to_string(port)));
    EXPECT_EQ(g.port, -1);
    ASSERT_TRUE(g.sink.WaitForText("R: " + FmtLoadStr(1045, {std::to_string(port)})));
    EXPECT_EQ(g.sink.Count(NotifyDone, 0), 1u);
    return;
  }
  FAIL() << "no port to take";
}

TEST(GatewayListener, RefusedPortsPostFailureThenEndWithTheirMessage) {
  struct Case {
    std::string port;
    int message;
  } cases[] = {{"0", 1046}, {"65536", 1024}, {"-65536", 1024}, {"80a", 1024}, {"", 1024}};
  for (const Case& c : cases) {
    TSettings s = TestSettings();
    s.Port = c.port;
    Gateway g(s);
    EXPECT_EQ(g.port, -1) << c.port;
    std::string expected = "R: " + LoadStr(c.message);
    ASSERT_TRUE(g.sink.WaitForText(expected)) << c.port;
    std::vector<RecordingSink::Event> events = g.sink.Events();
    ASSERT_GE(events.size(), 2u);
    // Code 2 with failure comes first, then the message.
    EXPECT_EQ(events[0].code, NotifyDone) << c.port;
    EXPECT_EQ(events[0].value, 0) << c.port;
    EXPECT_EQ(events.back().text, expected) << c.port;
  }
}

TEST(GatewayListener, StopWhileInAcceptEndsQuietly) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  ASSERT_TRUE(g.sink.WaitFor([](const auto& events) { return !events.empty(); }));
  g.Stop();
  EXPECT_TRUE(g.Finished());
  EXPECT_TRUE(g.sink.Texts().empty());
  EXPECT_LT(Connect(g.port).get(), 0);
}

TEST(GatewayListener, StopWhileWaitingForAHeaderEndsQuietly) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Fd c = Connect(g.port);
  ASSERT_TRUE(SendAll(c.get(), "GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(g.sink.WaitFor([](const auto& events) { return events.size() >= 3; }));  // accepted
  g.Stop();
  EXPECT_TRUE(g.Finished());
  EXPECT_EQ(g.sink.Texts(), std::vector<std::string>{});
  EXPECT_TRUE(ReadUntilClosed(c.get(), 5s).closed);
}

TEST(GatewayRequestLimits, OversizedHeaderIsDroppedAndGatewayGoesOn) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Fd c = Connect(g.port);
  std::string huge = "GET /" + std::string(70 * 1024, 'a');
  SendAll(c.get(), huge);  // may fail once the gateway has hung up
  Received r = ReadUntilClosed(c.get());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(1030)));
  EXPECT_EQ(Exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n").bytes, kOptionsReply);
}

TEST(GatewayRequestLimits, StalledHeaderAndBodyAreDroppedAfterTheTimeout) {
  struct Case {
    std::string partial;
    int message;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a", 1030},
      {Form("/p", "0123456789").substr(0, Form("/p", "0123456789").size() - 4), 1031},
  };
  for (const Case& c : cases) {
    Gateway g;
    g.SetReadTimeout(std::chrono::milliseconds(300));
    ASSERT_GT(g.port, 0);
    Fd conn = Connect(g.port);
    ASSERT_TRUE(SendAll(conn.get(), c.partial));
    Received r = ReadUntilClosed(conn.get(), 10s);
    EXPECT_TRUE(r.closed) << c.message;
    EXPECT_EQ(r.bytes, "") << c.message;
    EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(c.message))) << c.message;
    EXPECT_EQ(Exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n").bytes, kOptionsReply) << c.message;
  }
}

TEST(GatewayRequestLimits, ResetWhileReadingHeaderEndsOnlyThatConnection) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  {
    Fd c = Connect(g.port);
    ASSERT_TRUE(SendAll(c.get(), "GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(g.sink.WaitFor([](const auto& events) { return events.size() >= 3; }));
    linger reset{1, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }  // closed with a reset
  EXPECT_TRUE(g.sink.WaitForText("R: " + FmtLoadStr(1014, {std::string("RecvLine")})));
  EXPECT_EQ(Exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n").bytes, kOptionsReply);
  EXPECT_FALSE(g.Finished());
}

TEST(GatewayPost, RefusedFormsAreClosedWithoutReply) {
  struct Case {
    std::string request;
    int message;
  } cases[] = {
      {Form("/p", "a=1", "application/x-www-form-urlencoded; charset=UTF-8"), 1048},
      {Form("/p", "a=1", "text/plain"), 1048},
      {"POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n", 1026},
      {"POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: -1\r\n\r\n", 1026},
      {"POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 12abc\r\n\r\n", 1026},
      {"POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048577\r\n\r\n", 1026},
      {"POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "99999999999999999\r\n\r\n",
       1026},
  };
  Gateway g;
  ASSERT_GT(g.port, 0);
  for (const Case& c : cases) {
    Received r = Exchange(g.port, c.request);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.bytes, "") << c.request;
    EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(c.message), 5s)) << c.request;
  }
  EXPECT_EQ(g.sink.Count(NotifyDone, 0), std::size(cases));
}

TEST(GatewayPost, ShortBodyGives1031AndNoReply) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Fd c = Connect(g.port);
  ASSERT_TRUE(SendAll(c.get(),
                      "POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 10\r\n\r\nabc"));
  shutdown(c.get(), SHUT_WR);
  Received r = ReadUntilClosed(c.get());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(1031)));
  EXPECT_EQ(g.sink.Count(NotifyDone, 0), 1u);
}

TEST(GatewayPost, HeaderAndBodyInManySegmentsReachTheSubmission) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  std::string body(5000, 'x');
  std::string request =
      Form("/p?Server=https://ballot.test/v&" + kErrUrlParam, body, "Application/X-WWW-Form-Urlencoded");
  Fd c = Connect(g.port);
  // Pieces that end inside lines, between CR and LF, and across the header's end.
  for (size_t off = 0; off < request.size(); off += 97) {
    ASSERT_TRUE(SendAll(c.get(), request.substr(off, 97)));
    if (off < 400) std::this_thread::sleep_for(5ms);
  }
  Received r = ReadUntilClosed(c.get());
  // The whole body arrived: the submission ran and failed where the certificate is needed.
  EXPECT_EQ(r.bytes, "HTTP/1.1 302\r\nLocation: https://ballot.test/err?c=1104&m=" +
                         TActiveXThread::URLEncode(LoadStr(1028)) + "\r\n\r\n");
}

TEST(GatewayPost, SubmissionChecksItsTargetsBeforeAnythingElse) {
  struct Case {
    std::string query;
    int line;
  } cases[] = {
      {"Server=https://evil.test/v&" + kErrUrlParam, 1099},
      {"Server=http://ballot.test/v&" + kErrUrlParam, 1099},
      {"Server=https://ballot.test/v&OkURL=https://evil.test/&" + kErrUrlParam, 1101},
      {"Server=https://ballot.test/v&OkURL=https://ballot.test/ok&" + kErrUrlParam, 1104},
      {"Server=https://ballot.test:443/v&OkURL=HTTP/1.1%20200%20OK&" + kErrUrlParam, 1104},
  };
  Gateway g;
  ASSERT_GT(g.port, 0);
  for (const Case& c : cases) {
    Received r = Exchange(g.port, Form("/p?" + c.query, "a=1"));
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 302\r\nLocation: https://ballot.test/err?c=" + std::to_string(c.line) + "&m=", 0),
              0u)
        << c.query << "\n"
        << r.bytes;
  }
}

TEST(GatewayPost, RefusedErrUrlGetsThe400Reply) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Received r = Exchange(g.port, Form("/p?Server=https://evil.test/&ErrUrl=https://evil.test/e", "a=1"));
  EXPECT_EQ(r.bytes,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=windows-1250\r\nConnection: close\r\n\r\n"
            "Napa\xE8"
            "en naslov za preusmeritev\r\n");
}

TEST(GatewayGet, UnknownPathGets404AndLaterPostStillGets500) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  const std::string error404 = LoadTextResource("Error404");
  EXPECT_EQ(Exchange(g.port, "GET /nothing HTTP/1.1\r\n\r\n").bytes, error404);
  EXPECT_EQ(g.Kept().LastErrUrl, "");  // a GET keeps no target
  // A later failing GET gets the remembered reply; a failing POST without ErrUrl the 500 reply.
  EXPECT_EQ(Exchange(g.port, "GET /other HTTP/1.1\r\n\r\n").bytes, error404);
  EXPECT_EQ(Exchange(g.port, Form("/p?Server=https://ballot.test/v", "a=1")).bytes, LoadTextResource("Error500"));
  EXPECT_EQ(g.Settings().ErrorPage, LoadTextResource("Error500"));
}

TEST(GatewayGet, FailingGetRedirectsWithCodeAndTextFilled) {
  struct Case {
    std::string detailed;
    std::string code;
  } cases[] = {{"0", "1049"}, {"1", "HttpGet.cpp%5CTActiveXThread%3A%3AHTTP_Get%401049"}};
  for (const Case& c : cases) {
    TSettings s = TestSettings();
    s.DetailedErrorCode = c.detailed;
    Gateway g(s);
    ASSERT_GT(g.port, 0);
    Received r = Exchange(g.port, "GET /nothing?" + kErrUrlParam + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.bytes, "HTTP/1.1 302\r\nLocation: https://ballot.test/err?c=" + c.code + "&m=Napa%C4%8Den+URL\r\n\r\n");
    EXPECT_TRUE(g.sink.WaitForText("R: " + LoadStr(1054)));
  }
}

TEST(GatewayGet, FaviconGetsNothingAndSucceeds) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Received r = Exchange(g.port, "GET /FAVICON.ICO HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(g.sink.WaitFor([](const auto& events) {
    for (const auto& e : events)
      if (e.code == NotifyDone && e.value == 1 && e.text.empty()) return true;
    return false;
  }));
  EXPECT_TRUE(g.sink.Texts().empty());
}

TEST(GatewayGet, ReceiptDownloadsInPiecesAndAgain) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  std::vector<unsigned char> receipt(2500);
  for (size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<unsigned char>(i * 7);
  g.Keep({receipt, {1, 2, 3}, "/", "/Glasovnica", ""});
  std::string expected =
      "HTTP/1.0 200 OK\r\nContent-Length: 2500\r\nContent-Type: application/octet-stream\r\n"
      "Connection: close\r\nCache-Control: no-store\r\nVary: Origin\r\n\r\n" +
      std::string(receipt.begin(), receipt.end());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Exchange(g.port, "GET / HTTP/1.0\r\n\r\n").bytes, expected);
  Received ballot = Exchange(g.port, "GET /glasovnica HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ballot.bytes.substr(ballot.bytes.size() - 3), std::string("\1\2\3", 3));
  EXPECT_TRUE(g.sink.WaitForText("B: " + LoadStr(2009)));
}

// The last vote and its receipt: readable from script only by the pages of an allowed ballot
// host (the test hosts are "ballot.test" and "localhost:8443"), the origin echoed as sent.
TEST(GatewayGet, DownloadsAreReadableOnlyByBallotHostOrigins) {
  struct Case {
    const char* originLine;  // the request's Origin line, or none
    const char* allowed;     // the Access-Control-Allow-Origin value expected, or none
  } cases[] = {
      {"Origin: https://ballot.test", "https://ballot.test"},
      {"origin:   https://Ballot.TEST  ", "https://Ballot.TEST"},
      {"Origin: https://ballot.test:443", "https://ballot.test:443"},
      {"Origin: https://localhost:8443", "https://localhost:8443"},
      {nullptr, nullptr},
      {"Origin: null", nullptr},
      {"Origin: https://evil.test", nullptr},
      {"Origin: http://ballot.test", nullptr},
      {"Origin: https://localhost", nullptr},
      {"Origin: https://localhost:8444", nullptr},
      {"Origin: https://ballot.test.evil.test", nullptr},
      {"Origin: https://evil.test@ballot.test", nullptr},
      {"Origin: https://ballot.test/", nullptr},
      {"Origin: https://ballot.test#x", nullptr},
      {"Origin: https://ballot.test https://evil.test", nullptr},
      {"Origin: *", nullptr},
  };
  Gateway g;
  ASSERT_GT(g.port, 0);
  g.Keep({{'R', 'C', 'P'}, {'B', 'L', 'T'}, "/r", "/b", ""});
  for (const Case& c : cases) {
    for (const char* path : {"/r", "/b"}) {
      SCOPED_TRACE(std::string(c.originLine ? c.originLine : "no Origin") + " " + path);
      const std::string request = std::string("GET ") + path + " HTTP/1.1\r\n" +
                                  (c.originLine ? std::string(c.originLine) + "\r\n" : "") + "\r\n";
      HttpReply r = ParseReply(Exchange(g.port, request).bytes);
      ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(r.fields["Vary"], "Origin");
      if (c.allowed)
        EXPECT_EQ(r.fields["Access-Control-Allow-Origin"], c.allowed);
      else
        EXPECT_EQ(r.fields.count("Access-Control-Allow-Origin"), 0u);
      EXPECT_EQ(r.body.size(), 3u);
    }
  }
}

TEST(GatewayGet, StatusPageEchoesVersionAndCarriesVersionLine) {
  Gateway g;
  ASSERT_GT(g.port, 0);
  Received r = Exchange(g.port, "GET /?x=1 HTTP/1.1\r\n\r\n");
  size_t split = r.bytes.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string page = r.bytes.substr(split + 4);
  EXPECT_EQ(r.bytes.substr(0, split + 4), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                                              "\r\nContent-Type: text/html; charset=UTF-8\r\nConnection: close\r\n"
                                              "Access-Control-Allow-Origin: *\r\n\r\n");
  EXPECT_NE(page.find("\r\n        KovraX V9.9.9 test\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kovrax
