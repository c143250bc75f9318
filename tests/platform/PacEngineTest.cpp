// The script engine: the helper functions scripts rely on, the helper operations beneath them,
// and scripts that fail in every way a script can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/PacEngine.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

// Friday 15 March 2024, 10:30:45 UTC.
constexpr long long kFriday = 1710498645000LL;

// Name lookup backed by a fixed map: a known host writes its address to dotted and returns 0, and
// any other host returns EAI_NONAME with dotted untouched.
NameLookup MapLookup(std::map<std::string, std::string> names) {
  return [names = std::move(names)](const std::string& host, std::string& dotted) {
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    dotted = it->second;
    return 0;
  };
}

// Limits shared by most tests: two corp names that resolve through the map, a clock fixed at
// kFriday, and a fixed own address. Answers then depend neither on the machine's resolver nor on
// the real time.
PacLimits TestLimits() {
  PacLimits limits;
  limits.lookup = MapLookup({{"intranet.corp.example", "10.1.2.3"}, {"www.corp.example", "192.168.7.9"}});
  limits.fixedTimeMs = kFriday;
  limits.myAddress = [] { return std::string("10.20.30.40"); };
  return limits;
}

// Wraps an expression in a FindProxyForURL that returns it through String, so booleans, numbers
// and null come back as text such as "true", "2" or "null".
std::string Script(const std::string& expression) {
  return "function FindProxyForURL(url, host) { return String(" + expression + "); }";
}

TEST(PacEnginePrelude, HelperFunctions_AnswerAsScriptsExpect) {
  struct Case {
    const char* expression;
    const char* want;
  };
  const Case cases[] = {
      {"url + '|' + host", "https://volitve.example|volitve.example"},
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example')", "false"},
      {"isPlainHostName('fe80::1')", "false"},
      {"dnsDomainIs('www.corp.example', '.corp.example')", "true"},
      {"dnsDomainIs('WWW.Corp.Example', '.corp.example')", "true"},
      {"dnsDomainIs('www.other.example', '.corp.example')", "false"},
      {"dnsDomainIs('example', '.corp.example')", "false"},
      {"localHostOrDomainIs('www.corp.example', 'www.corp.example')", "true"},
      {"localHostOrDomainIs('www', 'www.corp.example')", "true"},
      {"localHostOrDomainIs('www.other.example', 'www.corp.example')", "false"},
      {"localHostOrDomainIs('home', 'www.corp.example')", "false"},
      {"localHostOrDomainIs('www.corp', 'www.corp.example')", "true"},
      {"isResolvable('intranet.corp.example')", "true"},
      {"isResolvable('nowhere.corp.example')", "false"},
      {"isResolvable('10.0.0.1')", "true"},
      {"dnsResolve('intranet.corp.example')", "10.1.2.3"},
      {"dnsResolve('192.168.1.1')", "192.168.1.1"},
      {"dnsResolve('nowhere.corp.example')", "null"},
      {"myIpAddress()", "10.20.30.40"},
      {"isInNet(myIpAddress(), '10.20.0.0', '255.255.0.0')", "true"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.255.0.0')", "false"},
      {"isInNet('intranet.corp.example', '10.1.0.0', '255.255.0.0')", "true"},
      {"isInNet('www.corp.example', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('nowhere.corp.example', '0.0.0.0', '0.0.0.0')", "false"},
      {"isInNet('10.1.2.3', '10.1.2.0', '255.255.0.0')", "true"},
      {"isInNet('10.1.2.3', '10.1.2.3', 'not-a-mask')", "false"},
      {"isInNet('10.1.2.3', 'net', '255.0.0.0')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.256')", "false"},
      {"convert_addr('10.0.0.1')", "167772161"},
      {"convert_addr('192.168.0.1')", "-1062731775"},
      {"(convert_addr('10.1.2.3') & convert_addr('255.255.0.0')) == convert_addr('10.1.0.0')", "true"},
      {"isInNet('300.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.corp.example')", "2"},
      {"shExpMatch('http://www.corp.example/x', '*.corp.example/*')", "true"},
      {"shExpMatch('abc', 'a?c')", "true"},
      {"shExpMatch('abc', 'a?d')", "false"},
      {"shExpMatch('', '*')", "true"},
      {"shExpMatch('abc', '')", "false"},
      {"shExpMatch('a+b(c).d', 'a+b(c).d')", "true"},
      {"shExpMatch('aXbXc', 'a.b.c')", "false"},
      {"shExpMatch('aaa', '*a*a*a*')", "true"},
      {"shExpMatch('xyz', '*a*')", "false"},
      {"shExpMatch('\u017e.example', '?.example')", "true"},
      {"shExpMatch('a\u017eb', '*\u017eb')", "true"},
      {"shExpMatch('ab', 'a?' + '?')", "false"},
      // Character classes, as a regular expression's class reads them.
      {"shExpMatch('www1.corp.example', 'www[0-9].corp.example')", "true"},
      {"shExpMatch('wwwa.corp.example', 'www[0-9].corp.example')", "false"},
      {"shExpMatch('b', '[abc]')", "true"},
      {"shExpMatch('d', '[abc]')", "false"},
      {"shExpMatch('d', '[^abc]')", "true"},
      {"shExpMatch('a', '[^abc]')", "false"},
      {"shExpMatch('-', '[a-]')", "true"},
      {"shExpMatch('\u017e', '[\u0161-\u017e]')", "true"},
      {"shExpMatch('\u017ea', '[\u017e]?')", "true"},
      {"shExpMatch('x', '[]')", "false"},
      {"shExpMatch('host12.example', 'host[1-3]*.example')", "true"},
      {"shExpMatch('host42.example', '*[3-4][0-2].example')", "true"},
      {"shExpMatch('[ab', '[ab')", "true"},
      {"weekdayRange('FRI', 'GMT')", "true"},
      {"weekdayRange('MON', 'THU', 'GMT')", "false"},
      {"weekdayRange('THU', 'SAT', 'GMT')", "true"},
      {"weekdayRange('FRI', 'MON', 'GMT')", "true"},
      {"weekdayRange('SAT', 'TUE', 'GMT')", "false"},
      {"weekdayRange('XYZ', 'GMT')", "false"},
      {"dateRange(15, 'GMT')", "true"},
      {"dateRange('MAR', 'GMT')", "true"},
      {"dateRange(2024, 'GMT')", "true"},
      {"dateRange(1, 14, 'GMT')", "false"},
      {"dateRange('FEB', 'APR', 'GMT')", "true"},
      {"dateRange('NOV', 'FEB', 'GMT')", "false"},
      {"dateRange('DEC', 'MAR', 'GMT')", "true"},
      {"dateRange(1, 'MAR', 31, 'MAR', 'GMT')", "true"},
      {"dateRange(16, 'MAR', 2024, 31, 'DEC', 2024, 'GMT')", "false"},
      {"dateRange(1, 'JAN', 2024, 15, 'MAR', 2024, 'GMT')", "true"},
      {"dateRange('JAN', 2024, 'JUN', 2024, 'GMT')", "true"},
      {"dateRange(2025, 2026, 'GMT')", "false"},
      {"dateRange(1, 2, 3, 'GMT')", "false"},
      {"dateRange(1, 'MAR', 'GMT')", "false"},
      {"timeRange(10, 'GMT')", "true"},
      {"timeRange(9, 17, 'GMT')", "true"},
      {"timeRange(11, 12, 'GMT')", "false"},
      {"timeRange(22, 11, 'GMT')", "true"},
      {"timeRange(9, 10, 'GMT')", "false"},
      {"timeRange(10, 30, 10, 31, 'GMT')", "true"},
      {"timeRange(10, 31, 11, 0, 'GMT')", "false"},
      {"timeRange(10, 30, 45, 10, 30, 45, 'GMT')", "true"},
      {"timeRange(10, 30, 46, 11, 0, 0, 'GMT')", "false"},
      {"timeRange(1, 2, 3, 'GMT')", "false"},
  };
  const PacLimits limits = TestLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::string answer;
    // Each expression is a separate EvaluatePac run with the same limits. ASSERT stops at the
    // first script that does not evaluate, since its answer would mean nothing.
    ASSERT_TRUE(EvaluatePac(Script(c.expression), "https://volitve.example", "volitve.example", answer, limits));
    EXPECT_EQ(answer, c.want);
  }
}

// Ranges that cross midnight, in each form, just before it and just after it.
TEST(PacEnginePrelude, TimeRange_AcrossMidnightInEachForm) {
  constexpr long long kLate = 1710545400000LL;   // Friday 23:30:00 UTC
  constexpr long long kEarly = 1710548100000LL;  // Saturday 00:15:00 UTC
  struct Case {
    long long at;
    const char* expression;
    const char* want;
  };
  // timeRange(23, 0) covers only the hour 23, so it holds at kLate but not at kEarly. In the
  // six-argument form the end second is included: 00:15:00 lies inside a range ending at 0, 15, 0
  // but outside one ending at 0, 14, 59. Numeric strings such as '22' are accepted as hours.
  const Case cases[] = {
      {kLate, "timeRange(23, 'GMT')", "true"},
      {kLate, "timeRange(22, 6, 'GMT')", "true"},
      {kLate, "timeRange(6, 22, 'GMT')", "false"},
      {kLate, "timeRange(23, 0, 'GMT')", "true"},
      {kLate, "timeRange(23, 30, 0, 30, 'GMT')", "true"},
      {kLate, "timeRange(23, 31, 0, 30, 'GMT')", "false"},
      {kLate, "timeRange(0, 30, 23, 0, 'GMT')", "false"},
      {kLate, "timeRange(23, 0, 0, 0, 59, 59, 'GMT')", "true"},
      {kLate, "timeRange('22', '6', 'GMT')", "true"},
      {kEarly, "timeRange(0, 'GMT')", "true"},
      {kEarly, "timeRange(22, 6, 'GMT')", "true"},
      {kEarly, "timeRange(23, 0, 'GMT')", "false"},
      {kEarly, "timeRange(23, 30, 0, 30, 'GMT')", "true"},
      {kEarly, "timeRange(23, 30, 0, 10, 'GMT')", "false"},
      {kEarly, "timeRange(23, 0, 0, 0, 15, 0, 'GMT')", "true"},
      {kEarly, "timeRange(23, 0, 0, 0, 14, 59, 'GMT')", "false"},
      {kEarly, "weekdayRange('FRI', 'GMT')", "false"},
      {kEarly, "weekdayRange('FRI', 'SAT', 'GMT')", "true"},
  };
  PacLimits limits = TestLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // Only the clock changes between cases; fixedTimeMs is in milliseconds since the epoch.
    limits.fixedTimeMs = c.at;
    std::string answer;
    ASSERT_TRUE(EvaluatePac(Script(c.expression), "https://volitve.example", "volitve.example", answer, limits));
    EXPECT_EQ(answer, c.want);
  }
}

// The IPv6-aware functions as Chromium defines them; a script that defines FindProxyForURLEx is
// asked through it.
TEST(PacEnginePrelude, ExFunctions_AsChromiumDefinesThem) {
  PacLimits limits = TestLimits();
  // lookupAll answers with a semicolon-separated list. The junk entry shows that text that is not
  // an address is dropped from Ex results, leaving 10.0.0.9.
  limits.lookupAll = [](const std::string& host, std::string& list) {
    static const std::map<std::string, std::string> names = {
        {"dual.corp.example", "2001:db8::5;10.1.2.5"},
        {"v6.corp.example", "2001:db8::6"},
        {"junk.corp.example", "not-an-address;10.0.0.9"},
    };
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    list = it->second;
    return 0;
  };
  limits.myAddresses = [] { return std::string("2001:db8::40;10.20.30.40"); };
  struct Case {
    const char* expression;
    const char* want;
  };
  const Case cases[] = {
      {"dnsResolveEx('dual.corp.example')", "2001:db8::5;10.1.2.5"},
      {"dnsResolveEx('v6.corp.example')", "2001:db8::6"},
      {"dnsResolveEx('junk.corp.example')", "10.0.0.9"},
      {"dnsResolveEx('nowhere.corp.example')", ""},
      {"dnsResolveEx('::1')", "::1"},
      {"dnsResolveEx('10.0.0.1')", "10.0.0.1"},
      {"isResolvableEx('v6.corp.example')", "true"},
      {"isResolvableEx('nowhere.corp.example')", "false"},
      {"dnsResolve('v6.corp.example')", "null"},  // the IPv4-only function stays so
      {"myIpAddressEx()", "2001:db8::40;10.20.30.40"},
      {"isInNetEx('10.1.2.3', '10.1.0.0/16')", "true"},
      {"isInNetEx('10.1.2.3', '10.2.0.0/16')", "false"},
      {"isInNetEx('10.1.2.3', '10.1.2.3/32')", "true"},
      {"isInNetEx('10.1.2.3', '0.0.0.0/0')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.2.2/31')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.2.4/31')", "false"},
      {"isInNetEx('2001:db8::5', '2001:db8::/32')", "true"},
      {"isInNetEx('2001:db9::5', '2001:db8::/32')", "false"},
      {"isInNetEx('2001:db8::5', '2001:db8::4/127')", "true"},
      {"isInNetEx('10.1.2.3', '::/0')", "false"},
      {"isInNetEx('10.1.2.3', '10.1.0.0')", "false"},
      {"isInNetEx('10.1.2.3', '10.1.0.0/33')", "false"},
      {"isInNetEx('2001:db8::1', '2001:db8::/129')", "false"},
      {"isInNetEx('10.1.2.3', '10.1.2.0/24x')", "false"},
      {"isInNetEx('dual.corp.example', '10.0.0.0/8')", "false"},
      {"sortIpAddressList('10.2.3.9;2001:4898:28:3:201:2ff:feea:fc14;::1;127.0.0.1;::9')",
       "::1;::9;2001:4898:28:3:201:2ff:feea:fc14;10.2.3.9;127.0.0.1"},
      {"sortIpAddressList(' 10.0.0.2 ; 10.0.0.1 ')", "10.0.0.1;10.0.0.2"},
      {"sortIpAddressList('')", "false"},
      {"sortIpAddressList('10.0.0.1;junk')", "false"},
      {"sortIpAddressList('10.0.0.1;;10.0.0.2')", "false"},
      {"getClientVersion()", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::string answer;
    ASSERT_TRUE(EvaluatePac(Script(c.expression), "https://volitve.example", "volitve.example", answer, limits));
    EXPECT_EQ(answer, c.want);
  }
  // When a script defines both functions, the answer comes from FindProxyForURLEx.
  std::string answer;
  ASSERT_TRUE(
      EvaluatePac("function FindProxyForURL(u, h) { return 'DIRECT'; }\n"
                  "function FindProxyForURLEx(u, h) { return 'PROXY ex.corp.example:3128'; }",
                  "https://volitve.example", "volitve.example", answer, limits));
  EXPECT_EQ(answer, "PROXY ex.corp.example:3128");
}

// The caller answers myIpAddress() with the machine's outward address, as browsers do.
// The source address of the route out, as iproute2 finds it; empty when there is none.
std::string RouteSource() {
  std::string out;
  if (test::RunCommand("ip -4 route get 1.1.1.1", &out) != 0) return {};
  const size_t at = out.find(" src ");
  if (at == std::string::npos) return {};
  const size_t from = at + 5;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

// The caller answers myIpAddress() with the machine's outward address, as browsers do. Without
// one, the answer could not be told from the loopback fallback: the case needs a route out.
TEST(PacEnginePrelude, MyIpAddress_IsThisMachinesOutwardAddress) {
  const std::string routed = RouteSource();
  ASSERT_FALSE(routed.empty()) << "no outward IPv4 route (ip -4 route get 1.1.1.1; Debian package iproute2)";
  PacLimits limits = TestLimits();
  // Without myAddress the engine must find the address on its own, and it must agree with the
  // route source.
  limits.myAddress = nullptr;
  std::string answer;
  ASSERT_TRUE(EvaluatePac(Script("myIpAddress()"), "https://h.example", "h.example", answer, limits));
  EXPECT_EQ(answer, routed);
}

// The clock of the script's process in the zone of the caller's: the answers browsers give for
// now, as this process reads the local time. Once in the zone found, once fourteen hours east.
TEST(PacEnginePrelude, DateFunctionsInLocalTime_RunInTheConfinedProcess) {
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // The zone found at start is restored at the end, so later tests keep it. "<+14>-14" is a POSIX
  // TZ string.
  const char* found = std::getenv("TZ");
  const std::string foundZone = found ? found : "";
  PacLimits limits = TestLimits();
  // -1 leaves the engine on the real clock, which the expected answers are computed from.
  limits.fixedTimeMs = -1;
  for (const char* zone : {found, "<+14>-14"}) {
    SCOPED_TRACE(zone ? zone : "(no TZ)");
    if (zone)
      setenv("TZ", zone, 1);
    else
      unsetenv("TZ");
    // tzset makes localtime_r in this process read the TZ just set, and the script's process must
    // answer for the same zone.
    tzset();
    auto localNow = [] {
      const time_t now = time(nullptr);
      tm t{};
      localtime_r(&now, &t);
      return t;
    };
    // An hour that turns while the scripts run gives other answers: then once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const tm t = localNow();
      // otherDay always differs from the current day: tm_mday % 28 + 1 maps 1 to 27 onto the next
      // day, 28 onto 1, and 29 to 31 onto 2 to 4. otherHour is the next hour, wrapping 23 to 0.
      const std::string day = std::to_string(t.tm_mday), otherDay = std::to_string(t.tm_mday % 28 + 1);
      const std::string hour = std::to_string(t.tm_hour), otherHour = std::to_string((t.tm_hour + 1) % 24);
      // getTimezoneOffset is in minutes west of UTC, hence -tm_gmtoff / 60: fourteen hours east
      // gives -840.
      const std::pair<std::string, std::string> cases[] = {
          {std::string("weekdayRange('") + kDays[t.tm_wday] + "')", "true"},
          {std::string("weekdayRange('") + kDays[(t.tm_wday + 1) % 7] + "')", "false"},
          {"dateRange(" + day + ")", "true"},
          {"dateRange(" + otherDay + ")", "false"},
          {std::string("dateRange('") + kMonths[t.tm_mon] + "')", "true"},
          {std::string("dateRange('") + kMonths[(t.tm_mon + 1) % 12] + "')", "false"},
          {"dateRange(" + std::to_string(t.tm_year + 1900) + ")", "true"},
          {"timeRange(" + hour + ")", "true"},
          {"timeRange(" + otherHour + ")", "false"},
          {"new Date().getTimezoneOffset()", std::to_string(-t.tm_gmtoff / 60)},
      };
      std::vector<std::string> answers;
      for (const auto& c : cases) {
        std::string answer;
        EXPECT_TRUE(EvaluatePac(Script(c.first), "https://h.example", "h.example", answer, limits)) << c.first;
        answers.push_back(answer);
      }
      const tm after = localNow();
      // If the hour turned while the scripts ran, the answers mix two hours, so the whole set is
      // run again. The third attempt is checked whatever happens.
      if (after.tm_hour != t.tm_hour && attempt < 2) continue;
      for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], cases[i].second) << cases[i].first;
      break;
    }
  }
  if (found)
    setenv("TZ", foundZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(PacEnginePrelude, Alert_PassesPrintableTextsUpToTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const std::string many = "for (var i = 0; i < 100; i++) alert('n' + i);";
  std::vector<std::string> first;
  // Only kPacAlertsMax alerts reach the callback, so the hundred in "many" are expected to stop at
  // n0 up to the limit.
  for (int i = 0; i < kPacAlertsMax; ++i) first.push_back("n" + std::to_string(i));
  // Control characters become spaces, and a toString that throws gives the thrown value's text.
  // Each text is cut to kPacAlertMax bytes at a UTF-8 character boundary. A run of the two-byte
  // character keeps kPacAlertMax / 2 of them, and with a leading "x" the character the cut would
  // split is dropped whole, leaving one fewer.
  const Case cases[] = {
      {"texts", "alert('proxy for ' + host); alert(42);", {"proxy for h.example", "42"}},
      {"control characters", "alert('a\\nb\\tc');", {"a b c"}},
      {"text that throws", "alert({ toString: function () { throw 1; } });", {"1"}},
      {"long", "alert(new Array(1000).join('\\u017e'));", {[] {
         std::string s;
         for (size_t i = 0; i < kPacAlertMax / 2; ++i) s += "\u017e";
         return s;
       }()}},
      {"cut inside a character", "alert('x' + new Array(1000).join('\\u017e'));", {[] {
         std::string s = "x";
         for (size_t i = 0; i < kPacAlertMax / 2 - 1; ++i) s += "\u017e";
         return s;
       }()}},
      {"many", many, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacLimits limits = TestLimits();
    std::vector<std::string> seen;
    limits.alert = [&](const std::string& text) { seen.push_back(text); };
    std::string answer;
    ASSERT_TRUE(EvaluatePac("function FindProxyForURL(url, host) { " + c.body + " return 'DIRECT'; }",
                            "https://h.example", "h.example", answer, limits));
    EXPECT_EQ(answer, "DIRECT");
    EXPECT_EQ(seen, c.want);
  }
}

TEST(PacEngine, BrokenScripts_GiveNoAnswer) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return \"PROXY "},
      {"no FindProxyForURL", "var proxy = 'PROXY p.example:1';"},
      {"FindProxyForURL not a function", "var FindProxyForURL = 'PROXY p.example:1';"},
      {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }"},
      {"throws while loading", "throw 'early'; function FindProxyForURL(url, host) { return 'DIRECT'; }"},
      {"returns a number", "function FindProxyForURL(url, host) { return 42; }"},
      {"returns nothing", "function FindProxyForURL(url, host) { }"},
      {"returns an object",
       "function FindProxyForURL(url, host) { return { toString: function () { return 'PROXY p:1'; } }; }"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer starts out non-empty to show that a failure clears it.
    std::string answer = "left over";
    EXPECT_FALSE(EvaluatePac(c.script, "https://h.example", "h.example", answer, TestLimits()));
    EXPECT_EQ(answer, "");
  }
}

TEST(PacEngine, LongAnswer_IsCutToTheAnswerLimit) {
  std::string answer;
  // Joining 10000 elements gives 9999 'p' after "PROXY ", which is longer than kPacAnswerMax. The
  // answer keeps its first kPacAnswerMax bytes.
  ASSERT_TRUE(EvaluatePac(Script("'PROXY ' + new Array(10000).join('p')"), "https://h.example", "h.example", answer,
                          TestLimits()));
  EXPECT_EQ(answer.size(), kPacAnswerMax);
  EXPECT_EQ(answer.substr(0, 7), "PROXY p");
}

// Runaway scripts are stopped at their limits, and the outcome says which.
TEST(PacEngine, Outcomes_TellAnswerFailureAndTimeOut) {
  struct Case {
    const char* name;
    std::string script;
    NameLookup lookup;
    PacOutcome want;
    // By default a case gets 400 ms. The answer case gets 5000 so that a slow start is not taken
    // for a timeout, and the memory case 20000.
    int timeoutMs = 400;
  };
  // A resolver that sleeps far past the timeout; its case shows that the wall-clock limit also
  // covers a name lookup that is under way.
  const NameLookup hanging = [](const std::string&, std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return EAI_AGAIN;
  };
  const Case cases[] = {
      {"answer", Script("'DIRECT'"), nullptr, PacOutcome::Answered, 5000},
      {"throws", "function FindProxyForURL(url, host) { throw 1; }", nullptr, PacOutcome::Failed},
      // The engine collects harder and harder as the heap fills up: this one gets time to reach the limit.
      {"memory without end",
       "function FindProxyForURL(u, h) { var k = []; for (;;) k.push(new Array(100000).join('x') + k.length); }",
       nullptr, PacOutcome::Failed, 20000},
      {"endless loop", "function FindProxyForURL(url, host) { for (;;) {} }", nullptr, PacOutcome::TimedOut},
      {"endless loop at load", "for (;;) {}", nullptr, PacOutcome::TimedOut},
      {"name look-up that never answers", Script("dnsResolve('slow.corp.example')"), hanging, PacOutcome::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacLimits limits = TestLimits();
    limits.timeoutMs = c.timeoutMs;
    // 8u << 20 is an 8 MiB heap, so the endless allocation hits the heap limit and fails instead
    // of timing out.
    limits.heapBytes = 8u << 20;
    if (c.lookup) limits.lookup = c.lookup;
    std::string answer;
    EXPECT_EQ(RunPacScript(c.script, "https://h.example", "h.example", answer, limits), c.want);
  }
}

// Whatever the script's process tries beyond its engine and its channel ends it, and so does a
// frame out of turn; the script then has no answer.
TEST(PacEngineConfinement, ProbeInTheScriptProcess_DiesOnAnythingButItsChannel) {
  struct Case {
    const char* probe;  // what the probe program tries (tests/platform/pacprobe)
    PacOutcome want;
  };
  // Every probe that reaches beyond the engine and its channel must end as Failed. Only "nothing"
  // answers, and a probe that asks without reading the reply runs into the timeout.
  const Case cases[] = {
      {"nothing", PacOutcome::Answered},
      {"open a file", PacOutcome::Failed},
      {"open a file at", PacOutcome::Failed},
      {"create a file", PacOutcome::Failed},
      {"network socket", PacOutcome::Failed},
      {"local socket", PacOutcome::Failed},
      {"write to standard error", PacOutcome::Failed},
      {"read standard input", PacOutcome::Failed},
      {"start a program", PacOutcome::Failed},
      {"fork", PacOutcome::Failed},
      {"executable memory", PacOutcome::Failed},
      {"signal the agent", PacOutcome::Failed},
      {"claim a fetch", PacOutcome::Failed},
      {"ask without reading", PacOutcome::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    PacLimits limits = TestLimits();
    // The engine's program is replaced by the probe, which attempts the named action inside the
    // confined process.
    limits.program = KOVRAX_PAC_PROBE;
    limits.confinedProbe = c.probe;
    std::string answer;
    EXPECT_EQ(RunPacScript(Script("'PROXY p.example:1'"), "https://h.example", "h.example", answer, limits), c.want);
  }
}

// Reads a whole file as text; a path that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The soft and hard values of one line of /proc/PID/limits.
std::pair<std::string, std::string> LimitOf(const std::string& limits, const std::string& name) {
  // Finds the line that starts with name and reads the next two words. For example "Max cpu time
  // 2  3  seconds" gives {"2", "3"}, and a name with no line gives two empty strings.
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream values(line.substr(name.size()));
    std::string soft, hard;
    values >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The script's process seen from outside while a script loops in it: a program of its own, not
// this one, with an empty environment, one descriptor (the channel), no new privileges, a filter,
// and its limits; the processor time ends it.
TEST(PacEngineConfinement, LoopingScriptProcess_IsConfinedAndEndedByItsProcessorTime) {
  // cpuSeconds is 2 against a 60-second timeout, so the processor-time limit, not the wall clock,
  // ends the loop. The outcome is still reported as TimedOut.
  PacLimits limits = TestLimits();
  limits.timeoutMs = 60000;
  limits.cpuSeconds = 2;
  limits.heapBytes = 8u << 20;
  // RunPacScript blocks, so it runs on another thread while this one inspects the child through
  // /proc.
  auto run = std::async(std::launch::async, [&] {
    std::string answer;
    return RunPacScript("function FindProxyForURL(url, host) { for (;;) {} }", "https://h.example", "h.example", answer,
                        limits);
  });

  // The child is the one process whose parent is this one; it is looked at once its filter is in.
  std::string child;
  // The child is polled every 20 ms for up to 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (child.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ReadText("/proc/" + pid + "/stat");
      // The command name in /proc/PID/stat may contain spaces or parentheses, so fields are read
      // after the last ')': first the state, then the parent pid.
      std::istringstream fields(stat.substr(stat.rfind(')') + 1));
      std::string state, parent;
      fields >> state >> parent;
      // Seccomp 2 is filter mode, so the child is examined only after its filter is installed, not
      // while it is still being set up.
      if (parent == std::to_string(getpid()) &&
          ReadText("/proc/" + pid + "/status").find("Seccomp:\t2") != std::string::npos) {
        child = pid;
      }
    }
    if (child.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(child.empty());
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + child + "/exe");
  EXPECT_EQ(exe, std::filesystem::canonical(KOVRAX_PAC_PROGRAM));
  EXPECT_NE(exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(ReadText("/proc/" + child + "/environ"), "");
  const std::string status = ReadText("/proc/" + child + "/status");
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + child + "/fd")) {
    descriptors.push_back(entry.path().filename().string() + " " +
                          std::filesystem::read_symlink(entry.path()).string());
  }
  // Exactly one descriptor may be open, number 0, and it must be a socket: the channel back to
  // this process.
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].rfind("0 socket:", 0), 0u) << descriptors[0];
  const std::string limitsText = ReadText("/proc/" + child + "/limits");
  // The soft CPU limit equals cpuSeconds and the hard limit is one second more. Open files are
  // capped at the single channel, and core dumps are off.
  EXPECT_EQ(LimitOf(limitsText, "Max cpu time"), std::make_pair(std::string("2"), std::string("3"))) << limitsText;
  EXPECT_EQ(LimitOf(limitsText, "Max open files"), std::make_pair(std::string("1"), std::string("1")));
  EXPECT_EQ(LimitOf(limitsText, "Max core file size"), std::make_pair(std::string("0"), std::string("0")));
  // The address space is bounded; only the fact that it is not unlimited is checked, not its exact
  // value.
  EXPECT_NE(LimitOf(limitsText, "Max address space").first, "unlimited");

  EXPECT_EQ(run.get(), PacOutcome::TimedOut);
}

// Each look-up tells the agent something the script chose: a script gets kPacLookupsMax of them,
// each of a name of at most 253 bytes; the rest fail without reaching the resolver, and the
// caller hears of it once.
TEST(PacEngineLookups, ManyOrLongNames_AreRefusedPastTheirLimits) {
  struct Case {
    const char* name;
    std::string expression;
    std::string answer;
    int asked;  // names that reached the resolver
    int capped;
  };
  // longest followed by ".corp.example" is exactly 253 bytes; one more 'n' makes 254, which must
  // not reach the resolver.
  const std::string longest(253 - std::string(".corp.example").size(), 'n');
  // Asks 100 distinct names and counts the hits. The expected 32 is the cap, so the other 68 fail
  // and lookupsCapped is called once.
  const std::string loop =
      "(function () { var got = 0; for (var i = 0; i < 100; i++) if (F('h' + i + '.corp.example')) "
      "got++; return got; })()";
  // Substitutes the given function name for F in the loop.
  auto each = [&](const char* f) { return std::regex_replace(loop, std::regex("F"), f); };
  const Case cases[] = {
      {"dnsResolve past the cap", each("dnsResolve"), "32", 32, 1},
      {"isResolvable past the cap", each("isResolvable"), "32", 32, 1},
      {"dnsResolveEx past the cap", each("dnsResolveEx"), "32", 32, 1},
      {"the cap counts every kind", "[" + each("dnsResolve") + ", isResolvable('x.corp.example')]", "32,false", 32, 1},
      {"a name of 253 bytes", "dnsResolve('" + longest + ".corp.example')", "10.9.9.9", 1, 0},
      {"a name of 254 bytes", "dnsResolve('n" + longest + ".corp.example')", "null", 0, 0},
      {"a name of 254 bytes, every address", "dnsResolveEx('n" + longest + ".corp.example')", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    int capped = 0;
    PacLimits limits = TestLimits();
    // One counting resolver answers both kinds of lookup, so the case mixing dnsResolve and
    // isResolvable shows that the cap counts them together.
    limits.lookup = limits.lookupAll = [&asked](const std::string&, std::string& dotted) {
      ++asked;
      dotted = "10.9.9.9";
      return 0;
    };
    limits.lookupsCapped = [&capped] { ++capped; };
    std::string answer;
    ASSERT_TRUE(EvaluatePac(Script(c.expression), "https://h.example", "h.example", answer, limits));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(capped, c.capped);
  }
}

// Without its program no script runs: the outcome says so, and nothing else is tried.
TEST(PacEngineProgram, Missing_IsNoProgram) {
  test::TempDir dir("kovrax-pac-missing");
  test::WriteFile(dir / "not-a-program", std::string("just text"));
  // Both a missing path and a plain text file in its place give NoProgram, and the answer is
  // cleared.
  for (const std::string& program : {dir.Path() + "/kovrax-pac", dir.Path() + "/not-a-program"}) {
    SCOPED_TRACE(program);
    PacLimits limits = TestLimits();
    limits.program = program;
    std::string answer = "left over";
    EXPECT_EQ(RunPacScript(Script("'DIRECT'"), "https://h.example", "h.example", answer, limits),
              PacOutcome::NoProgram);
    EXPECT_EQ(answer, "");
  }
}

TEST(PacEngineHelpers, ResolveHostName_ReturnsTheResultCodes) {
  const NameLookup lookup = [](const std::string& host, std::string& dotted) {
    if (host == "name.example") {
      dotted = "10.0.0.7";
      return 0;
    }
    if (host == "memory.example") return EAI_MEMORY;
    if (host == "junk.example") {
      dotted = "not an address";
      return 0;
    }
    return EAI_NONAME;
  };
  struct Case {
    const char* host;
    size_t capacity;
    int rc;
    const char* text;
    size_t needed;
  };
  const Case cases[] = {
      {"10.0.0.1", 254, kPacOk, "10.0.0.1", 0},        {"::1", 254, kPacOk, "::1", 0},
      {"10.0.0.1", 5, kPacInsufficientBuffer, "", 9},  {"name.example", 254, kPacOk, "10.0.0.7", 0},
      {"name.example", 5, kPacNameNotResolved, "", 0}, {"missing.example", 254, kPacNameNotResolved, "", 0},
      {"memory.example", 254, kPacOutOfMemory, "", 0}, {"junk.example", 254, kPacNameNotResolved, "", 0},
      {"", 254, kPacNameNotResolved, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string text;
    size_t needed = 0;
    EXPECT_EQ(ResolveHostName(c.host, text, c.capacity, &needed, lookup), c.rc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(needed, c.needed);
  }
}

TEST(PacEngineHelpers, IsInNet_MasksTheAddress) {
  struct Case {
    const char* address;
    const char* net;
    const char* mask;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.0", "255.255.255.0", true},
      {"192.168.2.20", "192.168.1.0", "255.255.255.0", false},
      {"192.168.1.20", "192.168.1.20", "255.255.255.255", true},
      {"192.168.1.20", "0.0.0.0", "0.0.0.0", true},
      {"host.example", "0.0.0.0", "0.0.0.0", false},
      {"192.168.1.20", "net.example", "0.0.0.0", false},
      {"192.168.1.20", "192.168.1.20", "garbage", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.net + " " + c.mask);
    EXPECT_EQ(IsInNet(c.address, c.net, c.mask), c.want);
  }
}

TEST(PacEngineHelpers, BoundedLookupOfLocalhost_GivesTheLoopbackAddress) {
  std::string dotted;
  // The bound is 5000 ms. A return of 0 means success, with the dotted address written out.
  ASSERT_EQ(LookupIPv4Bounded("localhost", dotted, 5000), 0);
  EXPECT_EQ(dotted, "127.0.0.1");
}

// Debian resolves the host name to 127.0.1.1: the routed interface, or another address of the
// name, is what other machines see.
TEST(PacEngineHelpers, OutwardAddress_IsTheRouteElseANonLoopbackAddressOfTheName) {
  struct Case {
    const char* routed;
    std::vector<std::string> named;
    const char* want;
  };
  // The routed address wins unless it is loopback or 0.0.0.0. Otherwise a named address outside
  // loopback is used, and when none is left the result is empty.
  const Case cases[] = {
      {"192.168.5.20", {"127.0.1.1"}, "192.168.5.20"},
      {"", {"127.0.1.1", "10.0.0.7"}, "10.0.0.7"},
      {"127.0.0.1", {"127.0.1.1"}, ""},
      {"0.0.0.0", {"172.16.1.1"}, "172.16.1.1"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routed);
    EXPECT_EQ(OutwardIPv4Address(c.routed, c.named), c.want);
  }
  // The overload taking a time bound of 2000 ms must agree with what iproute2 reports for the
  // route out.
  EXPECT_EQ(OutwardIPv4Address(2000), RouteSource());
}

}  // namespace
}  // namespace kovrax
