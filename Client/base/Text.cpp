/*
 * ASCII byte-text helpers: trimming, case folding, hex output, strict number parsing, the form
 * codec and terminal cleanup. All of them are stateless. ParseInteger handles blanks and the sign
 * and hands the digits to ParseDecimal. ParseDecimal accumulates against a caller's ceiling and
 * checks for overflow before each step. IntegerPrefix marks the same leading blanks, sign and
 * digits that ParseInteger reads.
 */
#include "base/Text.h"

#include <climits>

namespace kovrax::text {

// Every byte up to 0x20 counts as blank, NUL and control bytes included. The unsigned cast keeps
// bytes from 0x80 up out of that range, so UTF-8 is never trimmed.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// Sizes are compared first, and only A-Z fold, so non-ASCII bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// Emits the high nibble, then the low one: byte 0xA7 gives "a7" or "A7".
std::string Hex(const std::vector<unsigned char>& bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The C locale's isspace set: the blank plus bytes 9 to 13 (\t \n \v \f \r).
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::string HexLower(const std::vector<unsigned char>& bytes) { return Hex(bytes, "0123456789abcdef"); }
std::string HexUpper(const std::vector<unsigned char>& bytes) { return Hex(bytes, "0123456789ABCDEF"); }

// Checks before multiplying that v <= (max - d) / 10. With max 65535 and v 6553: d 5 passes
// (65530/10 = 6553) and gives 65535, while d 6 fails (65529/10 = 6552). The d > max test covers
// tiny ceilings such as 5 with the digit 7. Leading zeros are accepted: "007" gives 7.
std::optional<unsigned long long> ParseDecimal(std::string_view s, unsigned long long max) {
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Stops at the first non-digit. "  -x" returns "  -".
std::string_view IntegerPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.substr(0, i);
}

// For " -5" the limit is LLONG_MAX + 1, the magnitude is 5, and 0ULL - 5 converts to -5. A
// magnitude of LLONG_MAX + 1 converts to LLONG_MIN. A lone "+", trailing blanks and trailing
// letters all give nothing.
std::optional<long long> ParseInteger(std::string_view s, long long min, long long max) {
  size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The magnitude of LLONG_MIN is one above LLONG_MAX.
  const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + (negative ? 1 : 0);
  const std::optional<unsigned long long> magnitude = ParseDecimal(s.substr(i), limit);
  if (!magnitude) return std::nullopt;
  const long long value = negative ? static_cast<long long>(0ULL - *magnitude) : static_cast<long long>(*magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A '%' needs two hex digits after it; otherwise it is copied as is. "a%41+b" gives "aA b", while
// "%4" at the end or "%zz" stay unchanged.
std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // The result is a C text: a decoded zero byte ends it.
  const size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

// Takes its argument by value and edits the copy. Bytes from 0x80 up pass through, so UTF-8
// survives.
std::string TerminalSafe(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// Reserves the worst case of three bytes per input byte. "a b&" gives "a+b%26".
std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kovrax::text
