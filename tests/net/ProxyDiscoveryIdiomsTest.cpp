// Proxy scripts as offices write them: the helper idioms of real deployments and the answer
// forms browsers accept, from the script text to the way the connection goes.
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <string>

#include "net/ProxyDiscovery.h"

namespace kovrax {
namespace {

// Monday 11 March 2024, 09:15:00 UTC.
constexpr long long kMondayMorning = 1710148500000LL;

PacLimits OfficeLimits() {
  PacLimits limits;
  const std::map<std::string, std::string> names{{"intranet.corp.example", "10.1.2.3"},
                                                 {"volitve.example", "198.51.100.7"},
                                                 {"wiki.partner.example", "172.20.4.5"},
                                                 {"printer.corp.example", "192.168.40.2"}};
  limits.lookup = [names](const std::string& host, std::string& dotted) {
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    dotted = it->second;
    return 0;
  };
  limits.fixedTimeMs = kMondayMorning;
  limits.myAddress = [] { return std::string("10.20.7.44"); };
  return limits;
}

std::string Returning(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return " + answer + "; }";
}

TEST(ProxyDiscoveryIdioms, OfficeScripts_GiveTheWayBrowsersTake) {
  struct Case {
    const char* name;
    std::string script;
    std::string host;
    int kind;
    std::string proxy;
  };
  const std::string intranet =
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (isPlainHostName(host) || dnsDomainIs(host, '.corp.example') ||\n"
      "      localHostOrDomainIs(host, 'portal.corp.example')) return 'DIRECT';\n"
      "  var ip = dnsResolve(host);\n"
      "  if (ip && (isInNet(ip, '10.0.0.0', '255.0.0.0') || isInNet(ip, '172.16.0.0', '255.240.0.0') ||\n"
      "             isInNet(ip, '192.168.0.0', '255.255.0.0'))) return 'DIRECT';\n"
      "  if (url.substring(0, 6) == 'https:') return 'PROXY secure.corp.example:3128; PROXY "
      "backup.corp.example:3128';\n"
      "  return 'PROXY proxy.corp.example:8080';\n"
      "}\n";
  const std::string branches =
      "function FindProxyForURL(url, host) {\n"
      "  alert('PAC: ' + url + ' from ' + myIpAddress());\n"
      "  if (isInNet(myIpAddress(), '10.20.0.0', '255.255.0.0')) return 'PROXY branch20.corp.example:3128';\n"
      "  if (isInNet(myIpAddress(), '10.30.0.0', '255.255.0.0')) return 'PROXY branch30.corp.example:3128';\n"
      "  return 'DIRECT';\n"
      "}\n";
  const std::string hours =
      "function FindProxyForURL(url, host) {\n"
      "  if (weekdayRange('MON', 'FRI') && timeRange(8, 17, 'GMT')) return 'PROXY day.corp.example:3128';\n"
      "  return 'PROXY night.corp.example:3128';\n"
      "}\n";
  const std::string packed =
      "function FindProxyForURL(url, host) {\n"
      "  var a = convert_addr(dnsResolve(host) || '0.0.0.0');\n"
      "  if ((a & 0xFFFF0000) == convert_addr('172.20.0.0')) return 'SOCKS gw.corp.example:1080';\n"
      "  return 'DIRECT';\n"
      "}\n";
  const Case cases[] = {
      {"plain host name", intranet, "fileserver", ProxyDirect, ""},
      {"intranet domain", intranet, "Wiki.Corp.Example", ProxyDirect, ""},
      {"private network by address", intranet, "10.44.0.1", ProxyDirect, ""},
      {"private network by name", intranet, "wiki.partner.example", ProxyDirect, ""},
      {"outside over https", intranet, "volitve.example", ProxyHttps,
       "secure.corp.example:3128; PROXY backup.corp.example:3128"},
      {"branch by own address", branches, "volitve.example", ProxyHttps, "branch20.corp.example:3128"},
      {"office hours", hours, "volitve.example", ProxyHttps, "day.corp.example:3128"},
      {"convert_addr masks", packed, "wiki.partner.example", ProxySocks, "gw.corp.example:1080"},
      {"convert_addr elsewhere", packed, "volitve.example", ProxyDirect, ""},
      {"unresolvable goes to the proxy",
       "function FindProxyForURL(url, host) { return isResolvable(host) ? 'DIRECT' : 'PROXY p.corp.example:1'; }",
       "hidden.example", ProxyHttps, "p.corp.example:1"},
      {"shell patterns",
       "function FindProxyForURL(url, host) {\n"
       "  if (shExpMatch(host, '*.example') && shExpMatch(url, 'https://volitve.*/*')) return 'PROXY "
       "v.corp.example:3128';\n"
       "  return 'DIRECT'; }",
       "volitve.example", ProxyHttps, "v.corp.example:3128"},
      {"domain levels",
       "function FindProxyForURL(url, host) { return dnsDomainLevels(host) > 0 ? 'PROXY p.corp.example:1' : 'DIRECT'; "
       "}",
       "volitve.example", ProxyHttps, "p.corp.example:1"},
      {"date range", Returning("dateRange('JAN', 'MAR') ? 'PROXY q1.corp.example:3128' : 'DIRECT'"), "volitve.example",
       ProxyHttps, "q1.corp.example:3128"},
      // The answer forms.
      {"lower case", Returning("'proxy p.corp.example:8080'"), "volitve.example", ProxyHttps, "p.corp.example:8080"},
      {"trailing semicolon", Returning("'PROXY p.corp.example:8080;'"), "volitve.example", ProxyHttps,
       "p.corp.example:8080;"},
      {"blanks around", Returning("'  PROXY   p.corp.example:8080  ; DIRECT'"), "volitve.example", ProxyHttps,
       "p.corp.example:8080; DIRECT"},
      {"with fallback to direct", Returning("'PROXY a.corp.example:1; DIRECT'"), "volitve.example", ProxyHttps,
       "a.corp.example:1; DIRECT"},
      {"HTTPS proxy first", Returning("'HTTPS secure.corp.example:443; PROXY y.corp.example:8080'"), "volitve.example",
       ProxyHttps, "y.corp.example:8080"},
      {"HTTPS proxy only", Returning("'HTTPS secure.corp.example:443'"), "volitve.example", ProxyDirect, ""},
      {"SOCKS5 first", Returning("'SOCKS5 s5.corp.example:1080; SOCKS s4.corp.example:1080'"), "volitve.example",
       ProxySocks, "s4.corp.example:1080"},
      {"SOCKS5 only", Returning("'SOCKS5 s5.corp.example:1080'"), "volitve.example", ProxyDirect, ""},
      {"SOCKS is SOCKS 4", Returning("'SOCKS s.corp.example:1080'"), "volitve.example", ProxySocks,
       "s.corp.example:1080"},
      {"SOCKS4", Returning("'SOCKS4 s.corp.example:1080'"), "volitve.example", ProxySocks, "s.corp.example:1080"},
      {"HTTP keyword", Returning("'HTTP h.corp.example:80'"), "volitve.example", ProxyHttps, "h.corp.example:80"},
      {"direct first", Returning("'DIRECT; PROXY p.corp.example:1'"), "volitve.example", ProxyDirect, ""},
      {"entry without address", Returning("'PROXY ; PROXY b.corp.example:2'"), "volitve.example", ProxyHttps,
       "b.corp.example:2"},
      {"empty", Returning("''"), "volitve.example", ProxyDirect, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    ASSERT_EQ(RunPacScript(c.script, "https://" + c.host + "/glasuj", c.host, answer, OfficeLimits()),
              PacOutcome::Answered);
    std::string proxy = "left over";
    EXPECT_EQ(ProxyFromScriptAnswer(answer, proxy), c.kind) << answer;
    EXPECT_EQ(proxy, c.proxy);
  }
}

}  // namespace
}  // namespace kovrax
