// The texts the gateway builds: the loopback check, reply headers, the status page and error codes.
// Pure functions, shared by the worker's methods and tested on their own.
#pragma once
#include <cstddef>
#include <string>

#include "ballot/BallotUrl.h"
#include "base/KovraException.h"

namespace kovrax::http {

// True for a Host header that names this agent: "127.0.0.1", "localhost" or "[::1]", alone or
// with the agent's port. Anything else may be a rebinding page's own name.
bool IsLoopbackHost(const std::string& host, int port);

// The version a reply repeats: "HTTP/1.0" for such a request, "HTTP/1.1" for anything else, so
// that no byte of a request starts a line of the answer.
std::string ReplyVersion(const std::string& requestVersion);

// The refusal of a request for another host name, message 1073 as its body.
std::string ForeignHostReply();

// "VERSION 200 OK" download header for length bytes. Only a non-empty origin is allowed to read
// it from script; the header always says that the reply depends on the request's Origin.
std::string DownloadHeader(const std::string& version, size_t length, const std::string& origin);
// "VERSION 200 OK" header of the UTF-8 status page.
std::string StatusHeader(const std::string& version, size_t length);
// The status page with the version line in place.
std::string StatusPage(const std::string& versionLine);
// The refusal of a redirect target, body in windows-1250.
std::string RefusedTargetReply();
// "HTTP/1.1 302" reply to target.
std::string RedirectReply(const std::string& target);

// The error code shown to the voting page: "file\function@line" or the line alone.
std::string ErrorCodeText(const KovraException& e, const std::string& detailedErrorCode);
// Every occurrence of placeholder (letters in any case) replaced by text.
std::string ReplaceNoCase(const std::string& value, const std::string& placeholder, const std::string& text);

}  // namespace kovrax::http
