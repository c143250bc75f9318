// The byte-text helpers every layer reads protocol and configuration texts with.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "base/Text.h"

namespace kovrax::text {
namespace {

using namespace std::string_literals;

template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

TEST(Text, Trim_CutsControlBytesAndBlanksAtBothEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t a b \r\n", "a b"},
      {"\x01x\x1f", "x"},
      {"\0a\0"s, "a"},  // a zero byte is a control byte like any other
      {"\x7f"
       "a",
       "\x7f"
       "a"},  // DEL is above the blank
      {"\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},  // so is a code page's no-break space
  };
  // Trim cuts bytes from zero up to the blank at both ends, a zero byte included, and keeps DEL
  // and 0xA0.
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, CaseHelpers_AsciiLettersOnly) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"@[`{09", "@[`{09", "@[`{09"},  // the neighbours of the letter ranges stay
      {"\xC8"
       "a\xE8",
       "\xC8"
       "a\xE8",
       "\xC8"
       "A\xE8"},  // bytes above 127 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerAscii(c.in), c.lower) << c.in;
    EXPECT_EQ(UpperAscii(c.in), c.upper) << c.in;
    for (size_t i = 0; i < c.in.size(); ++i) {
      // The per-character overloads must agree with the string forms byte for byte.
      EXPECT_EQ(LowerAscii(c.in[i]), c.lower[i]);
      EXPECT_EQ(UpperAscii(c.in[i]), c.upper[i]);
    }
  }
}

TEST(Text, EqualsAndStartsWithNoCase) {
  const struct {
    const char *a, *b;
    bool equals, startsWith;
  } cases[] = {
      {"", "", true, true},
      {"--terminate", "--TERMINATE", true, true},
      {"Kovra-Profil: x", "kovra-profil:", false, true},
      {"kovra", "kovrax", false, false},
      {"\xC8", "\xE8", false, false},  // not ASCII letters: no folding
      {"a", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equals) << c.a << " / " << c.b;
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.startsWith) << c.a << " / " << c.b;
  }
}

TEST(Text, Hex_DigitValuesAndBothCases) {
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\0', -1}};
  for (const auto& [c, v] : digits) EXPECT_EQ(HexValue(c), v) << static_cast<int>(c);
  const std::vector<unsigned char> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes), "000fa5ff");
  EXPECT_EQ(HexUpper(bytes), "000FA5FF");
  // An empty byte list gives an empty string.
  EXPECT_EQ(HexLower({}), "");
}

struct DecimalCase {
  std::string name;
  std::string text;
  unsigned long long max;
  // nullopt means ParseDecimal must reject the text.
  std::optional<unsigned long long> value;
};
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }

class ParseDecimalTable : public testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTable, GivesValueOrNothing) {
  const DecimalCase& c = GetParam();
  EXPECT_EQ(ParseDecimal(c.text, c.max), c.value) << testing::PrintToString(c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseDecimalTable,
                         testing::Values(DecimalCase{"Zero", "0", 10, 0}, DecimalCase{"LeadingZeros", "0081", 100, 81},
                                         DecimalCase{"AtMax", "65535", 65535, 65535},
                                         DecimalCase{"OneAboveMax", "65536", 65535, {}},
                                         DecimalCase{"DigitAboveSmallMax", "3", 2, {}},
                                         DecimalCase{"LongTextSmallMax", "99999999999999999999", 5, {}},
                                         DecimalCase{"FullRange", "18446744073709551615", ULLONG_MAX, ULLONG_MAX},
                                         DecimalCase{"Overflow", "18446744073709551616", ULLONG_MAX, {}},
                                         DecimalCase{"FarOverflow", std::string(40, '9'), ULLONG_MAX, {}},
                                         DecimalCase{"Empty", "", 10, {}}, DecimalCase{"Plus", "+5", 10, {}},
                                         DecimalCase{"Minus", "-5", 10, {}}, DecimalCase{"LeadingBlank", " 5", 10, {}},
                                         DecimalCase{"TrailingBlank", "5 ", 10, {}}, DecimalCase{"Hex", "0x5", 10, {}},
                                         DecimalCase{"ZeroByte", "5\0"s, 10, {}}),
                         CaseName<DecimalCase>);

struct IntegerCase {
  std::string name;
  std::string text;
  std::optional<long long> value;  // within the int range
  // The prefix may be incomplete, like a lone sign, since it is only the part a strtol-style
  // reader would scan.
  std::string prefix;              // IntegerPrefix of the text
};
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class ParseIntegerTable : public testing::TestWithParam<IntegerCase> {};

TEST_P(ParseIntegerTable, ReadsAsStrtolDoesAndNamesItsPrefix) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(ParseInteger(c.text, INT_MIN, INT_MAX), c.value) << testing::PrintToString(c.text);
  EXPECT_EQ(IntegerPrefix(c.text), c.prefix) << testing::PrintToString(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntegerTable,
    testing::Values(IntegerCase{"Plain", "30", 30, "30"}, IntegerCase{"Negative", "-5", -5, "-5"},
                    IntegerCase{"Plus", "+7", 7, "+7"}, IntegerCase{"NegativeZero", "-0", 0, "-0"},
                    IntegerCase{"LeadingWhiteSpace", " \t\n\v\f\r4", 4, " \t\n\v\f\r4"},
                    IntegerCase{"TrailingBlank", "4 ", {}, "4"}, IntegerCase{"TrailingLetter", "1x", {}, "1"},
                    IntegerCase{"SignAlone", "-", {}, "-"}, IntegerCase{"TwoSigns", "+-1", {}, "+"},
                    IntegerCase{"BlankAfterSign", "- 1", {}, "-"}, IntegerCase{"Empty", "", {}, ""},
                    IntegerCase{"BlanksOnly", "  ", {}, "  "},
                    IntegerCase{"IntMax", "2147483647", INT_MAX, "2147483647"},
                    IntegerCase{"IntMin", "-2147483648", INT_MIN, "-2147483648"},
                    IntegerCase{"AboveIntMax", "2147483648", {}, "2147483648"},
                    IntegerCase{"BelowIntMin", "-2147483649", {}, "-2147483649"},
                    IntegerCase{"FarOverflow", "99999999999999999999", {}, "99999999999999999999"}),
    CaseName<IntegerCase>);

TEST(Text, ParseInteger_WholeLongLongRange) {
  EXPECT_EQ(ParseInteger("9223372036854775807", LLONG_MIN, LLONG_MAX), LLONG_MAX);
  EXPECT_EQ(ParseInteger("-9223372036854775808", LLONG_MIN, LLONG_MAX), LLONG_MIN);
  EXPECT_EQ(ParseInteger("9223372036854775808", LLONG_MIN, LLONG_MAX), std::nullopt);
  EXPECT_EQ(ParseInteger("-9223372036854775809", LLONG_MIN, LLONG_MAX), std::nullopt);
  // The range comes from the caller, so a well-formed "5" is rejected outside 10..20.
  EXPECT_EQ(ParseInteger("5", 10, 20), std::nullopt);
}

TEST(Text, IsDigits_NonEmptyDigitsOfAnyLength) {
  EXPECT_TRUE(IsDigits("0"));
  EXPECT_TRUE(IsDigits(std::string(60, '9')));
  // Leading or trailing blanks, signs and a byte above 127 all fail, but length never does.
  for (const char* no : {"", "-1", "+1", " 1", "1 ", "1a", "\xD9"}) EXPECT_FALSE(IsDigits(no)) << no;
}

struct FormCase {
  std::string name;
  std::string encoded;
  std::string decoded;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormDecodeTable : public testing::TestWithParam<FormCase> {};

TEST_P(FormDecodeTable, Decodes) {
  const FormCase& c = GetParam();
  EXPECT_EQ(FormDecode(c.encoded), c.decoded) << c.encoded;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormDecodeTable,
    testing::Values(FormCase{"PlusIsBlank", "a+b", "a b"}, FormCase{"PercentByte", "%41%62", "Ab"},
                    FormCase{"LowerCaseDigits", "%c4%8d", "\xC4\x8D"}, FormCase{"EncodedPlus", "%2B", "+"},
                    FormCase{"BadDigitStays", "%G1x", "%G1x"}, FormCase{"HalfBadStays", "%4G", "%4G"},
                    FormCase{"PercentAtEnd", "a%", "a%"}, FormCase{"OneDigitAtEnd", "a%4", "a%4"},
                    FormCase{"PercentTwoDigitsAtEnd", "a%41", "aA"}, FormCase{"ZeroByteCutsText", "ab%00cd", "ab"},
                    FormCase{"LiteralZeroByteCutsText", "ab\0cd"s, "ab"}, FormCase{"Empty", "", ""}),
    CaseName<FormCase>);

TEST(Text, FormEncode_UnreservedStayBlankIsPlusRestUpperHex) {
  // Letters, digits and "-_.~" stay, a blank becomes '+', and every other byte becomes % with two
  // upper-case hex digits.
  EXPECT_EQ(FormEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEncode("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
  EXPECT_EQ(FormEncode("\xC4\x8D\x01\xFF"), "%C4%8D%01%FF");
  EXPECT_EQ(FormEncode("\0"s), "%00");
}

TEST(Text, FormEncodeThenDecode_GivesEveryNonZeroByteBack) {
  std::string all;
  // Bytes 1 to 255 all round-trip. Zero is left out because decoding stops at it, as the last
  // check shows.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string texts[] = {all, "Kovra-Profil=volivec 1&x=%41", " + ", ""};
  for (const std::string& t : texts) EXPECT_EQ(FormDecode(FormEncode(t)), t) << t;
  // The zero byte survives the encoding but cuts the decoded text.
  EXPECT_EQ(FormDecode(FormEncode("ab\0cd"s)), "ab");
}

}  // namespace
}  // namespace kovrax::text
