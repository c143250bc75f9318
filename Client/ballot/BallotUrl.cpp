// The url rules of a ballot.
#include "ballot/BallotUrl.h"

#include <algorithm>

#include "base/Text.h"

namespace kovrax {
namespace {

// The default port says nothing: "host:443" and "host" are the same server.
std::string WithoutDefaultPort(std::string host) {
  if (host.size() >= 4 && text::EqualsNoCase(host.substr(host.size() - 4), ":443")) host.resize(host.size() - 4);
  return host;
}

}  // namespace

namespace http {

size_t UrlHostEnd(const std::string& url) { return std::min(url.find_first_of("/?#", 8), url.size()); }

std::string UrlHostPart(const std::string& url) {
  return text::StartsWithNoCase(url, "https://") ? url.substr(8, UrlHostEnd(url) - 8) : std::string();
}

bool IsAllowedUrlFor(const std::string& url, const std::string& allowedHosts) {
  if (!text::StartsWithNoCase(url, "https://")) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  std::string host = url.substr(8, UrlHostEnd(url) - 8);
  if (host.find('@') != std::string::npos) return false;
  host = WithoutDefaultPort(host);
  if (host.empty()) return false;
  size_t pos = 0;
  while (pos <= allowedHosts.size()) {
    size_t comma = allowedHosts.find(',', pos);
    std::string entry = WithoutDefaultPort(
        text::Trim(allowedHosts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (!entry.empty() && text::EqualsNoCase(entry, host)) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool IsValidTargetFor(const std::string& text, const std::string& allowedHosts) {
  return text.empty() || IsPreparedReply(text) || IsAllowedUrlFor(text, allowedHosts);
}

bool IsPreparedReply(const std::string& target) { return text::StartsWithNoCase(target, "HTTP/1.1 "); }

std::string AllowedOrigin(const std::string& origin, const std::string& allowedHosts, const std::string& pageOrigins) {
  if (!text::StartsWithNoCase(origin, "https://")) return {};
  // An origin is scheme and authority only: anything that would start a path, query, fragment or
  // user part, or a blank, makes it no origin at all.
  if (origin.find_first_of("/?#@ \t", 8) != std::string::npos) return {};
  if (IsAllowedUrlFor(origin + "/", allowedHosts)) return origin;
  // The listed page origins are hosts of their own, compared as ballot hosts are.
  std::string pageHosts;
  size_t pos = 0;
  while (pos <= pageOrigins.size()) {
    const size_t comma = std::min(pageOrigins.find(',', pos), pageOrigins.size());
    const std::string listed = text::Trim(pageOrigins.substr(pos, comma - pos));
    if (text::StartsWithNoCase(listed, "https://") && listed.find_first_of("/?#@ \t", 8) == std::string::npos)
      pageHosts += listed.substr(8) + ",";
    pos = comma + 1;
  }
  return IsAllowedUrlFor(origin + "/", pageHosts) ? origin : std::string();
}

bool IsAllowedPageOrigin(const std::string& origin, const std::string& allowedHosts, const std::string& pageOrigins) {
  return !AllowedOrigin(origin, allowedHosts, pageOrigins).empty();
}

}  // namespace http

}  // namespace kovrax
