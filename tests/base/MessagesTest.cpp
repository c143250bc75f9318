/*
 * Checks the message table, the printf-like Format, the built-in HTTP error pages, the exception
 * raised at a listed site, and the CP-1250 conversion. LoadStr maps a number to its table text and
 * gives an empty string for any number without one. Format fills %s and %d from FmtArgs in order.
 * KOVRA_RAISE_CALL builds a KovraException whose message names the failed call, whose function and
 * Line come from the raise-site constant, and whose FileName is the file that raised it.
 */
#include <gtest/gtest.h>

#include "base/Codepage.h"
#include "base/KovraException.h"
#include "base/Messages.h"

namespace kovrax {
namespace {

TEST(Messages, LoadStrGivesTableTextOrEmpty) {
  EXPECT_EQ(LoadStr(1024), "Napačen port");
  EXPECT_EQ(LoadStr(1044), "Kritična napaka vrste \"%s\"");
  EXPECT_EQ(LoadStr(2001), "Čakam na zahtevek ...");
  EXPECT_EQ(LoadStr(3008), "u3a4979b4,ub82071fa,ud3c6c554,s97df913d,scabd2a79");
  // Gaps inside the numbered ranges, numbers past their ends and 0 all give an empty string, not
  // an error.
  for (int missing : {3002, 3003, 3004, 3006, 3009, 3012, 3013, 1000, 1065, 1069, 1079, 2029, 4000, 0})
    EXPECT_EQ(LoadStr(missing), "") << missing;
}

TEST(Messages, EveryFailureAndProgressNumberHasText) {
  // These ranges must be filled without gaps; the missing numbers tested above all lie outside
  // them.
  for (int n = 1001; n <= 1064; ++n) EXPECT_FALSE(LoadStr(n).empty()) << n;
  for (int n = 1070; n <= 1076; ++n) EXPECT_FALSE(LoadStr(n).empty()) << n;
  for (int n = 2001; n <= 2028; ++n) EXPECT_FALSE(LoadStr(n).empty()) << n;
  for (int n = 4001; n <= 4011; ++n) EXPECT_FALSE(LoadStr(n).empty()) << n;
}

TEST(Messages, FormatFillsTextAndIntegerPlaceholders) {
  struct Case {
    std::string pattern;
    FmtArgs args;
    std::string expected;
  } cases[] = {
      {"Napaka pri klicu funkcije %s()", {std::string("connect")}, "Napaka pri klicu funkcije connect()"},
      {"CONNECT %s:%-d %s\r\n\r\n",
       {std::string("h"), 443LL, std::string("HTTP/1.1")},
       "CONNECT h:443 HTTP/1.1\r\n\r\n"},
      {"%d:%s", {7LL, std::string("x")}, "7:x"},
      {"100%% %s", {std::string("a")}, "100% a"},
      {"%s and %s", {std::string("one")}, "one and "},
      {"%02d", {5LL}, "05"},
      {"tail %", {}, "tail %"},
      {"[%5s][%-3s][%04d][%-04d]", {std::string("ab"), std::string("c"), 7LL, 7LL}, "[   ab][c  ][0007][7   ]"},
      {"%x %5", {std::string("unused")}, "%x %5"},
      // A text given for "%d" counts by the number it starts with.
      {"%d", {std::string(" -42abc")}, "-42"},
      {"%d", {std::string("port")}, "0"},
      {"%d", {std::string("99999999999999999999")}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.pattern, c.args), c.expected) << c.pattern;
}

TEST(Messages, TextResourcesAreCompleteRepliesWithCrLf) {
  std::string e500 = LoadTextResource("Error500");
  std::string e404 = LoadTextResource("Error404");
  // rfind with start 0 can only match at position 0, so this is a starts-with test: status line,
  // blank line, then the HTML.
  EXPECT_EQ(e500.rfind("HTTP/1.1 500 Internal Server Error\r\n\r\n<", 0), 0u);
  EXPECT_EQ(e404.rfind("HTTP/1.1 404 Not Found\r\n\r\n<", 0), 0u);
  EXPECT_NE(e404.find("404 Not Found</title>"), std::string::npos);
  for (const std::string* page : {&e500, &e404})
    for (size_t i = 0; i < page->size(); ++i) {
      if ((*page)[i] == '\n') {
        // Every LF in either page must follow a CR, so each header and body line ends in CRLF.
        ASSERT_EQ((*page)[i - 1], '\r');
      }
    }
  EXPECT_EQ(LoadTextResource("Nope"), "");
}

TEST(KovraExceptionTest, CarriesMessageAndRaiseSite) {
  try {
    KOVRA_RAISE_CALL("connect", site::kConnectSocketDirectConnect);
  } catch (const KovraException& e) {
    EXPECT_EQ(e.Message(), "Napaka pri klicu funkcije connect()");
    EXPECT_EQ(e.Line, 1828);
    EXPECT_EQ(e.FunctionName, "TActiveXThread::Connect_socket");
    EXPECT_NE(e.FileName.find("MessagesTest.cpp"), std::string::npos);
    return;
  }
  FAIL() << "not raised";
}

TEST(Codepage, Utf8ToCp1250) {
  EXPECT_EQ(Utf8ToCp1250(""), "");
  EXPECT_EQ(Utf8ToCp1250("abc"), "abc");
  // Letters with a CP-1250 form map to one byte each.
  EXPECT_EQ(Utf8ToCp1250("Čakam ž"),
            "\xC8"
            "akam \x9E");
  // Characters the code page lacks become substitutes; the rest survives.
  EXPECT_EQ(Utf8ToCp1250("a€b☃c😀d"),
            "a\x80"
            "b?c?d");
  // Broken UTF-8 does not lose the whole text.
  EXPECT_EQ(Utf8ToCp1250("a\xC3z"), "a?z");
  EXPECT_EQ(Cp1250ToUtf8(Utf8ToCp1250("Pošiljam podatke ...")), "Pošiljam podatke ...");
}

}  // namespace
}  // namespace kovrax
