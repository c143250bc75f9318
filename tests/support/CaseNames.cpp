#include "support/CaseNames.h"

namespace kovrax::test {

std::string SanitisedCaseName(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!keep) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '_';
    gap = false;
    out += ch;
  }
  return out.empty() ? "case" : out;
}

}  // namespace kovrax::test
