// The url rules of a ballot: which server and targets a page may name, which pages may post.
// Pure functions, shared by the request value and the worker's replies.
#pragma once
#include <cstddef>
#include <string>

namespace kovrax::http {

// Where the host part of an "https://" url ends: at the first "/", "?" or "#" after the scheme,
// or at the end. The address check and the submission cut the host part here alike.
size_t UrlHostEnd(const std::string& url);
// The host part of an "https://" url (with its port, if any), cut at UrlHostEnd.
std::string UrlHostPart(const std::string& url);

// True for an "https://" url without control characters whose host part (no user name, ":443"
// ignored) equals one entry of the comma-separated host table; an entry may carry a port.
bool IsAllowedUrlFor(const std::string& url, const std::string& allowedHosts);

// A browser target: empty, a prepared reply ("HTTP/1.1 ..."), or an allowed url.
bool IsValidTargetFor(const std::string& text, const std::string& allowedHosts);

// True for a target that is a prepared reply, sent as it is instead of a redirect.
bool IsPreparedReply(const std::string& target);

// origin itself when it is an "https://" origin (scheme and host, no path) whose host equals an
// entry of the host table as IsAllowedUrlFor compares them, or one of pageOrigins; otherwise empty.
std::string AllowedOrigin(const std::string& origin, const std::string& allowedHosts,
                          const std::string& pageOrigins = {});

// True when origin may post ballots: an "https://" origin on an allowed ballot host (as
// AllowedOrigin), or one of the comma-separated pageOrigins (case and ":443" aside).
bool IsAllowedPageOrigin(const std::string& origin, const std::string& allowedHosts, const std::string& pageOrigins);

}  // namespace kovrax::http
