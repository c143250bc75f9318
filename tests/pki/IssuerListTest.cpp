#include "pki/IssuerList.h"

#include <gtest/gtest.h>

#include "base/KovraException.h"
#include "base/Messages.h"

namespace kovrax::pki {
namespace {

// Three u entries and two s entries; a kind's result drops the letter, as DefaultUser and
// DefaultServer show.
const std::string kDefault = "u3a4979b4,ub82071fa,ud3c6c554,s97df913d,scabd2a79";
using List = std::vector<std::string>;

struct Case {
  const char* name;
  std::string builtIn;
  std::string param;
  char kind;
  List expected;  // ignored when raises
  bool raises = false;
};
// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GetIssuerFPsTable : public ::testing::TestWithParam<Case> {};

TEST_P(GetIssuerFPsTable, GivesPermittedPrefixes) {
  const Case& c = GetParam();
  // A narrowing that leaves no issuer raises rather than returning an empty list; in this table
  // only EmptyBoth expects an empty list without raising.
  if (c.raises) {
    try {
      GetIssuerFPs(c.builtIn, c.param, c.kind);
      FAIL() << "expected 1061";
    } catch (const KovraException& e) {
      EXPECT_EQ(e.Message(), LoadStr(MsgNoIssuerAllowed));
      EXPECT_EQ(e.Line, 1962);
      EXPECT_EQ(e.FunctionName, "GetIssuerFPs");
    }
  } else {
    EXPECT_EQ(GetIssuerFPs(c.builtIn, c.param, c.kind), c.expected);
  }
}

// Each case's name becomes its test name, so names must be unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetIssuerFPsTable,
    ::testing::Values(
        Case{"DefaultUser", kDefault, "", kKindUser, {"3a4979b4", "b82071fa", "d3c6c554"}},
        Case{"DefaultServer", kDefault, "", kKindServer, {"97df913d", "cabd2a79"}},
        Case{"PlainEntryNarrowsUser", kDefault, "3a4979b4", kKindUser, {"3a4979b4"}},
        Case{"NarrowingIgnoresCase", kDefault, "3A4979B4", kKindUser, {"3a4979b4"}},
        Case{"NarrowingKeepsBuiltInOrder", kDefault, "d3c6c554, u3a4979b4", kKindUser, {"3a4979b4", "d3c6c554"}},
        Case{"ServerEntryLeavesUserUnchanged", kDefault, "s97df913d", kKindUser, {"3a4979b4", "b82071fa", "d3c6c554"}},
        Case{"ServerEntryNarrowsServer", kDefault, "s97df913d", kKindServer, {"97df913d"}},
        Case{"PlainEntryIgnoredForServer", kDefault, "3a4979b4", kKindServer, {"97df913d", "cabd2a79"}},
        Case{"StarEntryCountsForServer", kDefault, "*cabd2a79", kKindServer, {"cabd2a79"}},
        Case{"StarEntryNotPermittedForUser", kDefault, "*cabd2a79", kKindUser, {}, true},
        Case{"UnknownIssuerRaises", kDefault, "12345678", kKindUser, {}, true},
        Case{"ShortEntryIsNoMatch", kDefault, "3a49", kKindUser, {}, true},
        Case{"UppercaseKindLetterIsPlainEntry", kDefault, "U3a4979b4", kKindUser, {}, true},
        Case{"EmptyBuiltInTakesParameter", "", "3a49,s1234", kKindUser, {"3a49"}},
        Case{"EmptyBoth", "", "", kKindUser, {}},
        Case{"SeparatorsAndBlanks", " u3a4979b4 \r\n,, \t sabc ,Uxyz,*ffff", "", kKindUser, {"3a4979b4", "ffff"}},
        Case{"SeparatorsAndBlanksServer", " u3a4979b4 \r\n,, \t sabc ,Uxyz,*ffff", "", kKindServer, {"abc", "ffff"}},
        Case{"OnlyBlankParameterChangesNothing", kDefault, " , \n ", kKindServer, {"97df913d", "cabd2a79"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SplitIssuerList, TrimsControlCharactersAndDropsEmptyEntries) {
  // The leading \x01 and blank are trimmed but the trailing \x7f stays, the second entry loses its
  // newlines, blank and tab, and the empty piece after the last comma is dropped.
  EXPECT_EQ(SplitIssuerList("\x01 a \x7f,\n\n b\t,"), (List{"a \x7f", "b"}));
}

}  // namespace
}  // namespace kovrax::pki
