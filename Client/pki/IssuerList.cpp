/*
 * Turns comma- or line-separated issuer text into thumbprint prefixes: SplitIssuerList yields
 * trimmed, non-empty entries, and GetIssuerFPs keeps the built-in entries for one kind, then
 * narrows them to the request's entries of that kind.
 */
#include "pki/IssuerList.h"

#include <algorithm>

#include "base/KovraException.h"
#include "base/Text.h"

namespace kovrax::pki {

namespace {
constexpr char kKindAny = '*';
}  // namespace

std::vector<std::string> SplitIssuerList(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= bound also reads the text after a trailing separator; an empty list gives one empty
  // entry, which is dropped.
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",\r\n", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = text::Trim(std::string_view(list).substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> GetIssuerFPs(const std::string& builtIn, const std::string& param, char kind) {
  std::vector<std::string> permitted;
  for (const std::string& entry : SplitIssuerList(builtIn)) {
    if (entry[0] == kind || entry[0] == kKindAny) permitted.push_back(entry.substr(1));
  }

  std::vector<std::string> requested;
  for (const std::string& entry : SplitIssuerList(param)) {
    const char c = entry[0];
    if (c == kKindUser || c == kKindServer || c == kKindAny) {
      if (c == kind || c == kKindAny) requested.push_back(entry.substr(1));
    } else if (kind == kKindUser) {
      requested.push_back(entry);
    }
  }

  if (!requested.empty()) {
    if (permitted.empty()) {
      permitted = requested;
    } else {
      // Keeps a built-in prefix only when some requested entry equals it, ignoring case.
      std::erase_if(permitted, [&](const std::string& p) {
        return std::none_of(requested.begin(), requested.end(),
                            [&](const std::string& r) { return text::EqualsNoCase(p, r); });
      });
    }
    if (permitted.empty()) KOVRA_RAISE(MsgNoIssuerAllowed, site::kGetIssuerFPsNonePermitted);
  }
  return permitted;
}

}  // namespace kovrax::pki
