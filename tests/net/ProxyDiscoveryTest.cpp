// Proxy discovery: the manual proxy text rules, the script answer rules, and whole discoveries
// against proxy scripts served on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "net/PacTestServer.h"
#include "net/ProxyDiscovery.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

const std::string kFixtures = std::string(KOVRAX_TEST_FIXTURES) + "/proxy";
const std::string kUrl = "https://volitve.example";
const std::string kHost = "volitve.example";

TEST(ProxyDiscoveryManual, ProxyTexts_FollowThePrecedenceRules) {
  struct Case {
    std::string text;
    int kind;
    std::string proxy;
  };
  const Case cases[] = {
      {"http=h1.example:80;https=h2.example:443", ProxyHttps, "h2.example:443"},
      {"https=h2.example:443;http=h1.example:80", ProxyHttps, "h2.example:443"},
      {"socks=s.example:1080", ProxySocks, "s.example:1080"},
      {"socks=s.example:1080;https=h.example:3128", ProxyHttps, "h.example:3128"},
      {"http=h.example:80;socks=s.example:1080", ProxyHttps, "h.example:80"},
      {"ftp=f.example:21", ProxyDirect, ""},
      {"gopher=g.example:70", ProxyDirect, ""},
      {"ftp=f.example:21;socks=s.example:1080", ProxySocks, "s.example:1080"},
      {"h.example:3128", ProxyHttps, "h.example:3128"},
      {"https=h.example:3128", ProxyHttps, "h.example:3128"},
      {std::string(2000, 'x'), ProxyHttps, std::string(1023, 'x')},
      {"https=" + std::string(2000, 'x'), ProxyHttps, std::string(1017, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::string proxy = "left over";
    EXPECT_EQ(ProxyFromManualText(c.text, proxy), c.kind);
    EXPECT_EQ(proxy, c.proxy);
  }
}

TEST(ProxyDiscoveryAnswer, ScriptAnswers_GiveKindAndRest) {
  struct Case {
    std::string answer;
    int kind;
    std::string proxy;
  };
  const Case cases[] = {
      {"PROXY p1.example:3128; PROXY p2.example:8080", ProxyHttps, "p1.example:3128; PROXY p2.example:8080"},
      {"SOCKS s.example:1080", ProxySocks, "s.example:1080"},
      {"DIRECT", ProxyDirect, ""},
      {"SOCKS5 s.example:1080", ProxyDirect, ""},
      {"proxy p.example:1", ProxyHttps, "p.example:1"},
      {" PROXY p.example:1", ProxyHttps, "p.example:1"},
      {"HTTPS h.example:443; SOCKS5 s.example:1; SOCKS s.example:1080", ProxySocks, "s.example:1080"},
      {"QUIC q.example:443; DIRECT; PROXY p.example:1", ProxyDirect, ""},
      {";;", ProxyDirect, ""},
      {"", ProxyDirect, ""},
      {std::string("PROXY p.example:1\0SOCKS x", 25), ProxyHttps, "p.example:1"},
      {"PROXY " + std::string(2000, 'p'), ProxyHttps, std::string(1023, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    std::string proxy = "left over";
    EXPECT_EQ(ProxyFromScriptAnswer(c.answer, proxy), c.kind);
    EXPECT_EQ(proxy, c.proxy);
  }
}

class ProxyDiscoveryScript : public ::testing::Test {
 protected:
  test::PacTestServer server;

  void Serve(const std::string& path, const std::string& fixture) {
    server.Set(path, 200, test::ReadFile(kFixtures + "/pac/" + fixture));
  }
  static DiscoveryServices Services() {
    DiscoveryServices s;
    s.pac.timeoutMs = 1000;
    s.pac.heapBytes = 8u << 20;
    s.pac.lookup = [](const std::string&, std::string&) { return EAI_NONAME; };
    s.download.totalTimeoutMs = 5000;
    return s;
  }
  static ProxyOptions Options(unsigned flags, const std::string& scriptUrl = {}, const std::string& manual = {}) {
    ProxyOptions o;
    o.Flags = PROXY_TYPE_DIRECT | flags;
    o.AutoConfigUrl = scriptUrl;
    o.ProxyServer = manual;
    return o;
  }
};

TEST_F(ProxyDiscoveryScript, ServedScripts_DecideTheWay) {
  struct Case {
    const char* fixture;
    int kind;
    const char* proxy;
  };
  const Case cases[] = {
      {"list.pac", ProxyHttps, "p1.corp.example:3128; PROXY p2.corp.example:8080"},
      {"socks.pac", ProxySocks, "socks.corp.example:1080"},
      {"direct.pac", ProxyDirect, ""},
      {"socks5.pac", ProxyDirect, ""},
      {"throws.pac", ProxyDirect, ""},
      {"loop.pac", ProxyDirect, ""},
      {"nonsense.pac", ProxyDirect, ""},
      {"syntax.pac", ProxyDirect, ""},
      {"no-function.pac", ProxyDirect, ""},
      {"memory.pac", ProxyDirect, ""},
      {nullptr, ProxyDirect, ""},  // 404
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "404");
    const std::string path = c.fixture ? std::string("/") + c.fixture : "/missing.pac";
    if (c.fixture) Serve(path, c.fixture);
    std::string proxy = "left over";
    EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url(path)), kUrl, kHost, proxy, Services()),
              c.kind);
    EXPECT_EQ(proxy, c.proxy);
  }
}

TEST_F(ProxyDiscoveryScript, FailingScriptWithManualProxy_GivesDirect) {
  Serve("/throws.pac", "throws.pac");
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(
                Options(PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL, server.Url("/throws.pac"), "h.example:3128"),
                kUrl, kHost, proxy, Services()),
            ProxyDirect);
  EXPECT_EQ(proxy, "");
}

TEST_F(ProxyDiscoveryScript, DetectionFindsNothing_GivesDirectWithoutDownloading) {
  for (const char* manual : {"", "h.example:3128"}) {
    SCOPED_TRACE(manual);
    DiscoveryServices services = Services();
    int asked = 0;
    services.detectScriptUrl = [&](std::string&) {
      ++asked;
      return false;
    };
    std::string proxy;
    const unsigned flags = PROXY_TYPE_AUTO_DETECT | (*manual ? PROXY_TYPE_PROXY : 0);
    EXPECT_EQ(DiscoverProxyWith(Options(flags, "", manual), kUrl, kHost, proxy, services), ProxyDirect);
    EXPECT_EQ(asked, 1);
  }
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(ProxyDiscoveryScript, DetectedWpadAddress_IsDownloadedAndEvaluated) {
  Serve("/wpad.dat", "socks.pac");
  DiscoveryServices services = Services();
  services.detectScriptUrl = [](std::string& url) {
    url = "http://wpad.corp.example/wpad.dat";
    return true;
  };
  services.download.connectTo = {"wpad.corp.example:80:127.0.0.1:" + std::to_string(server.Port())};
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_DETECT), kUrl, kHost, proxy, services), ProxySocks);
  EXPECT_EQ(proxy, "socks.corp.example:1080");
}

TEST_F(ProxyDiscoveryScript, DetectionFailsWithScriptAddress_UsesTheAddress) {
  Serve("/list.pac", "list.pac");
  DiscoveryServices services = Services();
  services.detectScriptUrl = [](std::string&) { return false; };
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_AUTO_PROXY_URL, server.Url("/list.pac")),
                              kUrl, kHost, proxy, services),
            ProxyHttps);
}

TEST_F(ProxyDiscoveryScript, OverlongScriptAddress_IsRefusedNotCut) {
  Serve("/list.pac", "list.pac");
  // Cut to 1023 bytes, this address would still reach the server.
  const std::string url = server.Url("/list.pac");
  const std::string overlong = url + "?" + std::string(1023 - url.size(), 'x') + "tail";
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, overlong), kUrl, kHost, proxy, Services()),
            ProxyDirect);
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(ProxyDiscoveryScript, ManualOnly_NeitherDetectsNorDownloads) {
  DiscoveryServices services = Services();
  services.detectScriptUrl = [](std::string&) -> bool {
    ADD_FAILURE() << "detection ran";
    return false;
  };
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_PROXY, server.Url("/list.pac"), "socks=s.example:1080"), kUrl, kHost,
                              proxy, services),
            ProxySocks);
  EXPECT_EQ(proxy, "s.example:1080");
  EXPECT_EQ(server.Requests(), 0);
}

// One line per discovery: the way, the proxy, where the decision came from and, when a failure
// made it direct, which failure.
TEST_F(ProxyDiscoveryScript, EachDiscovery_LogsOneLineWithWayAndReason) {
  for (const char* fixture : {"list.pac", "direct.pac", "throws.pac", "loop.pac", "socks.pac"}) {
    Serve(std::string("/") + fixture, fixture);
  }
  auto withSource = [](ProxyOptions o, const char* source) {
    o.Source = source;
    return o;
  };
  auto script = [&](const std::string& path) {
    return withSource(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url(path)), "gnome");
  };
  const std::string port = std::to_string(server.Port());
  const std::string overlong = server.Url("/list.pac?") + std::string(1100, 'x');
  struct Case {
    const char* name;
    ProxyOptions options;
    std::function<void(DiscoveryServices&)> adjust;
    int kind;
    std::string line;
  };
  const Case cases[] = {
      {"no settings", Options(0), nullptr, ProxyDirect, "B: Proxy: neposredna povezava (ni nastavitev)"},
      {"configuration",
       withSource(Options(PROXY_TYPE_PROXY, "", "https=h.example:3128;socks=s.example:1080"), "config"), nullptr,
       ProxyHttps, "B: Proxy: HTTPS proxy h.example:3128 (nastavitve programa)"},
      {"GNOME", withSource(Options(PROXY_TYPE_PROXY, "", "socks=s.example:1080"), "gnome"), nullptr, ProxySocks,
       "B: Proxy: SOCKS proxy s.example:1080 (nastavitve GNOME)"},
      {"KDE", withSource(Options(PROXY_TYPE_PROXY, "", "ftp=f.example:21"), "kde"), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (nastavitve KDE)"},
      {"environment", withSource(Options(PROXY_TYPE_PROXY, "", "https=e.example:1"), "environment"), nullptr,
       ProxyHttps, "B: Proxy: HTTPS proxy e.example:1 (spremenljivke okolja)"},
      {"configuration forces direct", withSource(Options(0), "config"), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (nastavitve programa)"},
      {"script names proxies", script("/list.pac"), nullptr, ProxyHttps,
       "B: Proxy: HTTPS proxy p1.corp.example:3128 (skript " + server.Url("/list.pac") + ")"},
      {"script says direct", script("/direct.pac"), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (skript " + server.Url("/direct.pac") + ")"},
      {"download failed", script("/missing.pac"), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (skript " + server.Url("/missing.pac") + ": prenos skripta ni uspel)"},
      {"overlong address", script(overlong.substr(server.Url("").size())), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (skript " + overlong.substr(0, 200) + "...: prenos skripta ni uspel)"},
      {"script error", script("/throws.pac"), nullptr, ProxyDirect,
       "B: Proxy: neposredna povezava (skript " + server.Url("/throws.pac") + ": napaka v skriptu)"},
      {"script timed out", script("/loop.pac"), [](DiscoveryServices& s) { s.pac.timeoutMs = 400; }, ProxyDirect,
       "B: Proxy: neposredna povezava (skript " + server.Url("/loop.pac") + ": skript je presegel časovno omejitev)"},
      {"script tries to open a file", script("/list.pac"),
       [](DiscoveryServices& s) {
         s.pac.program = KOVRAX_PAC_PROBE;
         s.pac.confinedProbe = "open a file";
       },
       ProxyDirect, "B: Proxy: neposredna povezava (skript " + server.Url("/list.pac") + ": napaka v skriptu)"},
      {"user and password not shown",
       withSource(Options(PROXY_TYPE_AUTO_PROXY_URL, "http://user:secret@127.0.0.1:" + port + "/list.pac"), "kde"),
       nullptr, ProxyHttps, "B: Proxy: HTTPS proxy p1.corp.example:3128 (skript " + server.Url("/list.pac") + ")"},
      {"detection finds nothing", withSource(Options(PROXY_TYPE_AUTO_DETECT), "kde"),
       [](DiscoveryServices& s) { s.detectScriptUrl = [](std::string&) { return false; }; }, ProxyDirect,
       "B: Proxy: neposredna povezava (samodejno zaznavanje: skripta ni bilo mogoče najti)"},
      {"detected script", withSource(Options(PROXY_TYPE_AUTO_DETECT), "gnome"),
       [&](DiscoveryServices& s) {
         s.detectScriptUrl = [](std::string& url) {
           url = "http://wpad.corp.example/socks.pac";
           return true;
         };
         s.download.connectTo = {"wpad.corp.example:80:127.0.0.1:" + port};
       },
       ProxySocks,
       "B: Proxy: SOCKS proxy socks.corp.example:1080 (samodejno zaznani skript http://wpad.corp.example/socks.pac)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryServices services = Services();
    services.pac.timeoutMs = 5000;
    if (c.adjust) c.adjust(services);
    std::vector<std::string> lines;
    std::string proxy;
    EXPECT_EQ(DiscoverProxyWith(c.options, kUrl, kHost, proxy, services,
                                [&](const std::string& line) { lines.push_back(line); }),
              c.kind);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST_F(ProxyDiscoveryScript, ScriptAlerts_AreLoggedBeforeTheDecision) {
  server.Set("/alert.pac", 200,
             "function FindProxyForURL(url, host) {\n"
             "  alert('PAC ' + url);\n"
             "  if (isPlainHostName(host)) { alert('plain'); return 'DIRECT'; }\n"
             "  alert('proxy for ' + host);\n"
             "  return 'PROXY p.corp.example:3128';\n"
             "}\n");
  std::vector<std::string> lines;
  std::string proxy;
  ProxyOptions o = Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/alert.pac"));
  o.Source = "kde";
  EXPECT_EQ(
      DiscoverProxyWith(o, kUrl, kHost, proxy, Services(), [&](const std::string& line) { lines.push_back(line); }),
      ProxyHttps);
  const std::vector<std::string> want{
      "B: Skript: PAC https://volitve.example", "B: Skript: proxy for volitve.example",
      "B: Proxy: HTTPS proxy p.corp.example:3128 (skript " + server.Url("/alert.pac") + ")"};
  EXPECT_EQ(lines, want);
}

// A script that asks for more names than it may gets failed look-ups past the cap, and the log
// says so once, before the decision.
TEST_F(ProxyDiscoveryScript, LookupsPastTheCap_FailAndAreLoggedOnce) {
  server.Set("/names.pac", 200,
             "function FindProxyForURL(url, host) {\n"
             "  var got = 0;\n"
             "  for (var i = 0; i < 200; i++) if (isResolvable('n' + i + '.corp.example')) got++;\n"
             "  return got == 32 && !isResolvable('last.corp.example') ? 'PROXY p.corp.example:3128' : 'DIRECT';\n"
             "}\n");
  DiscoveryServices services = Services();
  services.pac.lookup = [](const std::string&, std::string& dotted) {
    dotted = "10.1.1.1";
    return 0;
  };
  std::vector<std::string> lines;
  std::string proxy;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/names.pac")), kUrl, kHost, proxy,
                              services, [&](const std::string& line) { lines.push_back(line); }),
            ProxyHttps);
  const std::vector<std::string> want{
      "B: Skript: preveč poizvedb imen (največ 32), nadaljnje niso uspele",
      "B: Proxy: HTTPS proxy p.corp.example:3128 (skript " + server.Url("/names.pac") + ")"};
  EXPECT_EQ(lines, want);
}

// Scripts larger than the download's cap (1 MiB unless set) are not evaluated: the way is direct.
TEST_F(ProxyDiscoveryScript, ScriptOverTheSizeCap_IsRefused) {
  const std::string body = "function FindProxyForURL(url, host) { return 'PROXY p.corp.example:3128'; }\n";
  server.Set("/whole.pac", 200, body + "//" + std::string((1u << 20) - body.size() - 3, 'x') + "\n");
  server.Set("/over.pac", 200, body + "//" + std::string((1u << 20) - body.size() - 2, 'x') + "\n");
  std::string proxy;
  EXPECT_EQ(
      DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/whole.pac")), kUrl, kHost, proxy, Services()),
      ProxyHttps);
  std::vector<std::string> lines;
  EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/over.pac")), kUrl, kHost, proxy,
                              Services(), [&](const std::string& line) { lines.push_back(line); }),
            ProxyDirect);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": prenos skripta ni uspel)"), std::string::npos) << lines[0];
}

// Without the script's program the way is direct, as for a failed script; the missing program is
// logged once, naming where it was looked for.
TEST_F(ProxyDiscoveryScript, MissingProgram_GoesDirectAndIsLoggedOnce) {
  Serve("/list.pac", "list.pac");
  DiscoveryServices services = Services();
  services.pac.program = "/nonexistent/kovrax-pac";
  std::vector<std::string> first, second;
  std::string proxy;
  for (auto* lines : {&first, &second}) {
    EXPECT_EQ(DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/list.pac")), kUrl, kHost, proxy,
                                services, [lines](const std::string& line) { lines->push_back(line); }),
              ProxyDirect);
  }
  const std::string direct = "B: Proxy: neposredna povezava (skript " + server.Url("/list.pac") + ": napaka v skriptu)";
  EXPECT_EQ(first, (std::vector<std::string>{"R: Programa za skripte proxy ni mogoče zagnati (/nonexistent/kovrax-pac)",
                                             direct}));
  EXPECT_EQ(second, std::vector<std::string>{direct});
}

// The agent's entry point, with settings from the configuration names so that the desktop of
// the machine running the tests plays no part.
TEST_F(ProxyDiscoveryScript, ConfiguredSettings_DecideThroughTheEntryPoint) {
  Serve("/list.pac", "list.pac");
  struct Case {
    const char* name;
    std::string server, script, detect;
    int kind;
    std::string proxy;
  };
  const Case cases[] = {
      {"script", "", server.Url("/list.pac"), "", ProxyHttps, "p1.corp.example:3128; PROXY p2.corp.example:8080"},
      {"script missing", "", server.Url("/none.pac"), "", ProxyDirect, ""},
      {"manual", "https=h.example:3128;socks=s.example:1080", "", "", ProxyHttps, "h.example:3128"},
      {"forced direct", "", "", "false", ProxyDirect, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSettings s;
    s.ProxyServer = c.server;
    s.ProxyAutoConfigUrl = c.script;
    s.ProxyAutoDetect = c.detect;
    std::string proxy = "left over";
    EXPECT_EQ(DiscoverProxy(s, kUrl, kHost, proxy), c.kind);
    EXPECT_EQ(proxy, c.proxy);
  }
}

TEST_F(ProxyDiscoveryScript, Download_LeavesNoTemporaryFile) {
  test::TempDir tmp("kovrax-pac-tmp");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  Serve("/list.pac", "list.pac");
  Serve("/throws.pac", "throws.pac");
  std::string proxy;
  EXPECT_EQ(
      DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/list.pac")), kUrl, kHost, proxy, Services()),
      ProxyHttps);
  DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/throws.pac")), kUrl, kHost, proxy, Services());
  DiscoverProxyWith(Options(PROXY_TYPE_AUTO_PROXY_URL, server.Url("/none.pac")), kUrl, kHost, proxy, Services());
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

}  // namespace
}  // namespace kovrax
