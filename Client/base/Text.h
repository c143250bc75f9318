// Byte-text helpers shared by every layer. ASCII only: the texts they see are protocol and
// configuration texts, never the voter's own words.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrax::text {

// Leading and trailing bytes 0..32 removed; TrimView without the copy (a view into s).
std::string Trim(std::string_view s);
std::string_view TrimView(std::string_view s);
char LowerAscii(char c);
char UpperAscii(char c);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// The value of one hexadecimal digit, or -1.
int HexValue(char c);
std::string HexLower(const std::vector<unsigned char>& bytes);
std::string HexUpper(const std::vector<unsigned char>& bytes);

// A whole unsigned decimal number (digits only, no sign or blanks) not above max.
std::optional<unsigned long long> ParseDecimal(std::string_view s, unsigned long long max);
// True for a non-empty text of the digits 0-9 alone, however long.
bool IsDigits(std::string_view s);
// A whole signed decimal number as strtol reads one: white space (" \t\n\v\f\r"), an optional
// sign, digits and nothing after them; nothing when there is none or it lies outside [min, max].
std::optional<long long> ParseInteger(std::string_view s, long long min, long long max);
// The start of s that such a number takes (white space, sign, digits), for readers that stop at
// the first other byte. It may hold no digit.
std::string_view IntegerPrefix(std::string_view s);

// Text from a card, a certificate or a page, fit for a terminal: control bytes and DEL become '?'.
std::string TerminalSafe(std::string s);

// The form and query codec: "+" is a blank, "%XX" a byte; a decoded zero byte ends the text.
std::string FormDecode(std::string_view s);
// Unreserved bytes stay, a blank becomes "+", every other byte "%XX" (upper case).
std::string FormEncode(std::string_view s);

}  // namespace kovrax::text
