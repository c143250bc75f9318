// Script downloads: only a complete successful reply within the limits counts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "net/PacTestServer.h"
#include "net/ProxyDiscovery.h"
#include "platform/CurlLibrary.h"
#include "platform/Download.h"
#include "platform/PacEngine.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

TEST(ProxyDiscoveryDownload, Replies_AreAcceptedOnlyWhenWhole) {
  test::PacTestServer server;
  server.Set("/ok.pac", 200, "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  server.Set("/big.pac", 200, std::string(5000, 'x'));
  server.Set("/error.pac", 500, "oops");
  server.Set("/empty.pac", 200, "");
  test::TempDir dir("kovrax-download");
  test::WriteFile(dir / "local.pac", std::string("function FindProxyForURL(u, h) { return 'PROXY l:1'; }"));
  struct Case {
    std::string url;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {server.Url("/ok.pac"), true, "function FindProxyForURL(u, h) { return 'DIRECT'; }"},
      {server.Url("/empty.pac"), true, ""},
      {server.Url("/big.pac"), false, ""},
      {server.Url("/error.pac"), false, ""},
      {server.Url("/missing.pac"), false, ""},
      {"file://" + dir.Path() + "/local.pac", true, "function FindProxyForURL(u, h) { return 'PROXY l:1'; }"},
      {"ftp://127.0.0.1:1/x.pac", false, ""},
      {"not a url", false, ""},
      {"", false, ""},
  };
  DownloadLimits limits;
  limits.maxBytes = 1000;
  limits.totalTimeoutMs = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string body = "left over";
    EXPECT_EQ(DownloadText(c.url, body, limits), c.ok);
    if (c.ok) {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(ProxyDiscoveryDownload, ClosedPort_FailsWithinTheLimit) {
  int port = 0;
  {
    test::PacTestServer gone;
    port = gone.Port();
  }
  std::string body;
  DownloadLimits limits;
  limits.connectTimeoutMs = 2000;
  limits.totalTimeoutMs = 3000;
  EXPECT_FALSE(DownloadText("http://127.0.0.1:" + std::to_string(port) + "/p.pac", body, limits));
}

// Without libcurl a script cannot be had: the download fails and discovery says so, as for any
// other failed download.
TEST(ProxyDiscoveryDownload, CurlMissing_FailsAsADownload) {
  test::PacTestServer server;
  server.Set("/ok.pac", 200, "function FindProxyForURL(u, h) { return 'PROXY p.example:3128'; }");
  CurlLibrary missing("libkovrax-no-such-curl.so.4", "to download proxy configuration scripts");
  DownloadLimits limits;
  limits.library = &missing;
  std::string body = "left over";
  EXPECT_FALSE(DownloadText(server.Url("/ok.pac"), body, limits));
  EXPECT_EQ(body, "");
  EXPECT_NE(missing.Error().find("libkovrax-no-such-curl.so.4: cannot open shared object file"), std::string::npos);

  ProxyOptions options;
  options.Flags = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL;
  options.AutoConfigUrl = server.Url("/ok.pac");
  DiscoveryServices services;
  services.download.library = &missing;
  std::vector<std::string> lines;
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(options, "https://volitve.example", "volitve.example", proxy, services,
                              [&lines](const std::string& line) { lines.push_back(line); }),
            ProxyDirect);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("B: Proxy: neposredna povezava (skript ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": prenos skripta ni uspel)"), std::string::npos) << lines[0];
}

// The program of the process holding the client end of a loopback connection from port.
std::filesystem::path ClientProgram(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) inode = node;
  }
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]")
        return std::filesystem::read_symlink(process.path() / "exe", ec);
    }
  }
  return {};
}

// A script is fetched by the script's program, never by the process that asks for the way (which
// may hold a ballot by then): seen from the server, the connection is that program's.
TEST(ProxyDiscoveryDownload, ScriptIsFetchedByTheScriptsProgram) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/wpad.dat";

  DownloadLimits download;
  download.totalTimeoutMs = 10000;
  PacLimits pac;
  pac.timeoutMs = 5000;
  auto run = std::async(std::launch::async, [&] {
    std::string answer;
    const PacOutcome outcome =
        FetchAndRunPacScript(url, download, "https://volitve.example", "volitve.example", answer, pac);
    return std::make_pair(outcome, answer);
  });
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  const int client = accept4(listener, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  const std::filesystem::path fetcher = ClientProgram(ntohs(a.sin_port));
  const std::string script = "function FindProxyForURL(u, h) { return 'PROXY p.corp.example:3128'; }";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script;
  char request[4096];
  pollfd r{client, POLLIN, 0};
  ASSERT_EQ(poll(&r, 1, 10000), 1);
  EXPECT_GT(recv(client, request, sizeof request, 0), 0);
  EXPECT_EQ(send(client, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
  close(client);
  close(listener);

  EXPECT_EQ(fetcher, std::filesystem::canonical(KOVRAX_PAC_PROGRAM));
  EXPECT_EQ(run.get(), std::make_pair(PacOutcome::Answered, std::string("PROXY p.corp.example:3128")));
}

}  // namespace
}  // namespace kovrax
