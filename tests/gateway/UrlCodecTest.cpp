/*
 * Tests the gateway's URL and reply text helpers: URLDecode and URLEncode with a round trip, the
 * host allow-list checks on redirect targets, placeholder filling in URLReencode, the text made
 * from an error's code, and the fixed HTTP replies checked byte for byte. Each test runs a table
 * of inputs through one pure function, except the refusal test, which also checks which function
 * and line raised the exception.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/Codepage.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayTestKit.h"
#include "gateway/GatewayText.h"

namespace kovrax {
namespace {

// Only complete two-digit escapes are decoded: "%zz", a short "%4" and a final "%" are copied as
// they are. "+" becomes a space while "%2B" gives a literal plus.
TEST(UrlCodec, URLDecodeDecodesPlusAndCompleteEscapesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%2Bb+c%zz", "a+b c%zz"},
      {"%41%4", "A%4"},
      {"%c4%8D", "\xC4\x8D"},
      {"100%", "100%"},
      {"a%00b", "a"},  // a decoded zero ends the text
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TActiveXThread::URLDecode(c.in), c.out) << c.in;
}

// Letters, digits and "-_.~" stay as they are and a space becomes "+". Every other byte, including
// NUL and bytes at 0x80 and above, becomes "%" with two upper-case hex digits.
TEST(UrlCodec, URLEncodeKeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b/\xC5\xBE", "a+b%2F%C5%BE"},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"&=?%+", "%26%3D%3F%25%2B"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(TActiveXThread::URLEncode(c.in), c.out) << c.in;
  EXPECT_EQ(TActiveXThread::URLDecode(TActiveXThread::URLEncode("x y&z=\xC4\x8D")), "x y&z=\xC4\x8D");
}

// The host list is split on commas with spaces trimmed. An entry without a port matches only port
// 443 or no port, and an entry with a port needs that exact port. The scheme and host match in any
// case. User info, a host that merely starts or contains the entry, and control characters or DEL
// anywhere all refuse the URL. An empty or blank list allows nothing.
TEST(UrlCodec, IsAllowedUrlAcceptsOnlyHttpsToATableHost) {
  const std::string hosts = "ballot.test, localhost:8443";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://ballot.test/x", true},
      {"https://ballot.test:443/x", true},
      {"HTTPS://BALLOT.TEST?x", true},
      {"https://ballot.test#f", true},
      {"https://ballot.test", true},
      {"https://localhost:8443/v", true},
      {"http://ballot.test/", false},
      {"https://ballot.test:8443/x", false},
      {"https://localhost/v", false},
      {"https://user@ballot.test/", false},
      {"https://ballot.test@evil.test/", false},
      {"https://evil.test/ballot.test", false},
      {"https://ballot.test.evil.test/", false},
      {"https://ballot.test/a\tb", false},
      {"https://ballot.test/a\nb", false},
      {"https://ballot.test/\x7F", false},
      {"https:///x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::IsAllowedUrlFor(c.url, hosts), c.allowed) << c.url;
  EXPECT_FALSE(http::IsAllowedUrlFor("https://ballot.test/", ""));
  EXPECT_FALSE(http::IsAllowedUrlFor("https://ballot.test/", " , ,"));
}

// An empty target and a prepared reply starting "HTTP/1.1" in any case are accepted; anything else
// must pass the same check as IsAllowedUrlFor, so "HTTP/1.0" is refused.
TEST(UrlCodec, IsValidTargetAcceptsEmptyPreparedRepliesAndAllowedUrls) {
  const std::string hosts = "ballot.test, localhost:8443";
  EXPECT_TRUE(http::IsValidTargetFor("", hosts));
  EXPECT_TRUE(http::IsValidTargetFor("HTTP/1.1 anything", hosts));
  EXPECT_TRUE(http::IsValidTargetFor("http/1.1 200 OK\r\n\r\n", hosts));
  EXPECT_TRUE(http::IsValidTargetFor("https://ballot.test/ok", hosts));
  EXPECT_FALSE(http::IsValidTargetFor("HTTP/1.0 200 OK", hosts));
  EXPECT_FALSE(http::IsValidTargetFor("https://other.test/ok", hosts));
  EXPECT_TRUE(http::IsValidTargetFor("https://localhost:8443/", hosts));
}

// The cases fit flags 1 filling $(Dokument), 2 filling $(koda) in any case, and 6 filling $(koda)
// and $(Opis). Every query value is decoded and encoded again, so "a%20b" becomes "a+b" and "doc
// 1" becomes "doc+1". An unfilled placeholder has its "$" and brackets escaped. The scheme is
// lowered, and a valueless name and a trailing "&" are kept.
TEST(UrlCodec, URLReencodeFillsPlaceholdersAndReencodesValues) {
  ReplySlots slots;
  slots.ErrorCode = "1101";
  slots.ErrorText =
      "Napa\xC4\x8D"
      "en URL";
  slots.ReceiptDocument = "doc 1";
  struct Case {
    std::string url;
    int flags;
    std::string out;
  } cases[] = {
      {"https://ballot.test/done?code=$(koda)&msg=$(Opis)&x=a%20b", 6,
       "https://ballot.test/done?code=1101&msg=Napa%C4%8Den+URL&x=a+b"},
      {"https://ballot.test/done", 1, "https://ballot.test/done"},
      {"https://ballot.test/ok?d=$(Dokument)&c=$(Koda)", 1, "https://ballot.test/ok?d=doc+1&c=%24%28Koda%29"},
      {"HTTP://ballot.test:8443/p?flag&a=1&", 0, "http://ballot.test:8443/p?flag&a=1&"},
      {"https://ballot.test/p?a=$(KODA)$(koda)", 2, "https://ballot.test/p?a=11011101"},
  };
  for (const Case& c : cases) EXPECT_EQ(TActiveXThread::URLReencode(c.url, c.flags, slots), c.out) << c.url;
}

// A scheme other than http or https and a URL with no path after the host are both refused with
// 1054; the two refusals come from different lines, which the expected line pins.
TEST(UrlCodec, URLReencodeRefusesOtherSchemesAndMissingPath) {
  struct Case {
    std::string url;
    int line;
  } cases[] = {{"ftp://ballot.test/", 2824}, {"https://ballot.test?x=1", 2827}, {"https://ballot.test", 2827}};
  for (const Case& c : cases) {
    try {
      TActiveXThread::URLReencode(c.url, 6, {});
      ADD_FAILURE() << c.url;
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), LoadStr(1054)) << c.url;
      EXPECT_EQ(e.Line, c.line) << c.url;
      EXPECT_EQ(e.FunctionName, "TActiveXThread::URLReencode");
    }
  }
}

// A setting of zero, not a number, or empty gives only the error's number. Any other number gives
// the file's base name, a backslash, the function, "@" and the number. The base name is cut after
// the last "/" or "\", so a Windows path works too.
TEST(UrlCodec, ErrorCodeTextFollowsDetailedErrorCode) {
  KovraException e("/src/Client/gateway/HttpGet.cpp", 1054, 1049, "TActiveXThread::HTTP_Get");
  struct Case {
    std::string setting, code;
  } cases[] = {
      {"0", "1049"},
      {"not a number", "1049"},
      {"", "1049"},
      {"1", "HttpGet.cpp\\TActiveXThread::HTTP_Get@1049"},
      {"7", "HttpGet.cpp\\TActiveXThread::HTTP_Get@1049"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::ErrorCodeText(e, c.setting), c.code) << c.setting;
  KovraException windowsPath("C:\\src\\ActiveXThreadUnit.cpp", 1054, 7, "F");
  EXPECT_EQ(http::ErrorCodeText(windowsPath, "1"), "ActiveXThreadUnit.cpp\\F@7");
}

// Access-Control-Allow-Origin appears only for a non-empty origin and sits just before Vary. A
// 600-byte version still ends in the blank line, so the header is not cut.
TEST(Replies, FixedReplyTextsAreByteExact) {
  EXPECT_EQ(http::RedirectReply("https://ballot.test/x"), "HTTP/1.1 302\r\nLocation: https://ballot.test/x\r\n\r\n");
  EXPECT_EQ(http::RefusedTargetReply(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=windows-1250\r\nConnection: close\r\n\r\n"
            "Napa\xE8"
            "en naslov za preusmeritev\r\n");
  EXPECT_EQ(http::DownloadHeader("HTTP/1.1", 2500, ""),
            "HTTP/1.1 200 OK\r\nContent-Length: 2500\r\nContent-Type: application/octet-stream\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nVary: Origin\r\n\r\n");
  EXPECT_EQ(http::DownloadHeader("HTTP/1.1", 3, "https://ballot.test"),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: application/octet-stream\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: https://ballot.test\r\nVary: "
            "Origin\r\n\r\n");
  // A long version token cannot truncate the header.
  std::string longVersion(600, 'V');
  std::string header = http::StatusHeader(longVersion, 12);
  EXPECT_EQ(header.substr(0, 600), longVersion);
  EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n");
}

// The loop checks that every LF in the page follows a CR; the version text is placed as given,
// "<b>" included.
TEST(Replies, StatusPageCarriesTheVersionLineOnItsOwnLine) {
  std::string page = http::StatusPage("KovraX V1.2 <b>");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\r\n<html lang=\"sl\">\r\n<head>\r\n", 0), 0u);
  EXPECT_NE(page.find("<h1>Kovra</h1>\r\n        KovraX V1.2 <b>\r\n    </div>\r\n"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 18), "</body>\r\n</html>\r\n");
  for (size_t i = page.find('\n'); i != std::string::npos; i = page.find('\n', i + 1)) ASSERT_EQ(page[i - 1], '\r');
}

}  // namespace
}  // namespace kovrax
