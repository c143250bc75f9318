/*
 * Keeps the status window's log as fixed-width lines: a 12-character colour field, then the text
 * in code page 1250. AddLogLine applies the log rules and rebuilds the hint text at the end of
 * each call, so HintText follows Lines. ColourOf and TextOf split a stored line back into its two
 * parts. ColourOfPrefix, SameTextCp1250 and FailureText serve callers that decide what gets
 * logged.
 */
#include "app/MessageLog.h"

#include <climits>
#include <cstdio>

#include "base/KovraException.h"
#include "base/Messages.h"
#include "base/Text.h"

namespace kovrax {
namespace {

// Lower case of one windows-1250 byte.
unsigned char FoldCp1250(unsigned char c) {
  // ASCII folds through LowerAscii; the listed upper-case letters map to their lower-case bytes.
  if (c < 0x80) return static_cast<unsigned char>(text::LowerAscii(static_cast<char>(c)));
  switch (c) {
    case 0x8A: return 0x9A;  // Š
    case 0x8C: return 0x9C;  // Ś
    case 0x8D: return 0x9D;  // Ť
    case 0x8E: return 0x9E;  // Ž
    case 0x8F: return 0x9F;  // Ź
    case 0xA3: return 0xB3;  // Ł
    case 0xA5: return 0xB9;  // Ą
    case 0xAA: return 0xBA;  // Ş
    case 0xAF: return 0xBF;  // Ż
    case 0xBC: return 0xBE;  // Ľ
    default: break;
  }
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

// The same 12 characters that "%12d" writes in AddLogLine.
constexpr size_t kColourWidth = 12;

}  // namespace

int ColourOfPrefix(const std::string& t) {
  // The prefix must be a letter, a colon and a space. For example, "R: x" is red, while "R:x" and
  // "X: x" are foreign.
  if (t.size() < 3 || t[1] != ':' || t[2] != ' ') return ColourForeign;
  switch (t[0]) {
    case 'R': return ColourRed;
    case 'G': return ColourGreen;
    case 'B': return ColourBlack;
    case 'O': return ColourOrange;
    default: return ColourForeign;
  }
}

bool SameTextCp1250(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCp1250(static_cast<unsigned char>(a[i])) != FoldCp1250(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

TMessageLog::TMessageLog(std::string waitingLine) : waiting_(std::move(waitingLine)) {}

std::string FailureText(const std::exception& e) {
  if (const auto* k = dynamic_cast<const KovraException*>(&e)) return k->Message();
  return FmtLoadStr(MsgCriticalError, {std::string(e.what())});
}

int TMessageLog::ColourOf(const std::string& line) {
  // Parses the leading integer of the first 12 characters. A line without one gives 0, which is
  // ColourBlack.
  const std::string field = line.substr(0, kColourWidth);
  return static_cast<int>(text::ParseInteger(text::IntegerPrefix(field.c_str()), INT_MIN, INT_MAX).value_or(0));
}

std::string TMessageLog::TextOf(const std::string& line) {
  // A line of 12 characters or fewer has no text.
  return line.size() > kColourWidth ? line.substr(kColourWidth) : std::string();
}

void TMessageLog::AddLogLine(int colour, std::string text) {
  if (colour == ColourForeign) return;
  if (text.empty()) {
    // A new wait: what the request before the last one logged goes, line 0 stays.
    if (lines_.size() > 1) {
      for (size_t i = lines_.size() - 2; i >= 2; --i) {
        if (SameTextCp1250(TextOf(lines_[i]), waiting_)) {
          lines_.erase(lines_.begin() + 1, lines_.begin() + 1 + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    // The waiting line is added only to a non-empty log that does not already end with it;
    // otherwise text stays empty and no line is added.
    if (!lines_.empty() && !SameTextCp1250(TextOf(lines_.back()), waiting_)) text = waiting_;
  }
  if (lines_.size() > kMaxLines - 1) lines_.erase(lines_.begin() + 1);
  if (!text.empty()) {
    char head[32];
    // Colour 255, for example, gives nine spaces and then "255".
    std::snprintf(head, sizeof head, "%12d", colour);
    lines_.push_back(head + text);
  }
  RebuildHint();
}

void TMessageLog::RebuildHint() {
  hint_.clear();
  for (const auto& line : lines_) {
    if (!hint_.empty()) hint_ += '\n';
    hint_ += TextOf(line);
  }
}

}  // namespace kovrax
