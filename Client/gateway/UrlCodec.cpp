// The URL checks and the percent codec shared by the replies and the submission.
#include <algorithm>

#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"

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

std::string AllowedOrigin(const std::string& origin, const std::string& allowedHosts) {
  if (!text::StartsWithNoCase(origin, "https://")) return {};
  // An origin is scheme and authority only: anything that would start a path, query, fragment or
  // user part, or a blank, makes it no origin at all.
  if (origin.find_first_of("/?#@ \t", 8) != std::string::npos) return {};
  return IsAllowedUrlFor(origin + "/", allowedHosts) ? origin : std::string();
}

}  // namespace http

bool TActiveXThread::IsAllowedUrl(const std::string& url) const {
  return http::IsAllowedUrlFor(url, Settings.BallotHost);
}

bool TActiveXThread::IsValidTarget(const std::string& text) const {
  return text.empty() || text::StartsWithNoCase(text, "HTTP/1.1 ") || IsAllowedUrl(text);
}

std::string TActiveXThread::URLDecode(const std::string& text) { return text::FormDecode(text); }

std::string TActiveXThread::URLEncode(const std::string& text) { return text::FormEncode(text); }

}  // namespace kovrax
