// The loopback and version checks of a request, and the percent codec of the replies.
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"

namespace kovrax {
namespace http {

bool IsLoopbackHost(const std::string& host, int port) {
  static const char* const kNames[] = {"127.0.0.1", "localhost", "[::1]"};
  const std::string withPort = ":" + std::to_string(port);
  for (const char* name : kNames) {
    if (text::EqualsNoCase(host, name) || text::EqualsNoCase(host, std::string(name) + withPort)) return true;
  }
  return false;
}

std::string ReplyVersion(const std::string& requestVersion) {
  return requestVersion == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
}

}  // namespace http

std::string TActiveXThread::URLDecode(const std::string& text) { return text::FormDecode(text); }

std::string TActiveXThread::URLEncode(const std::string& text) { return text::FormEncode(text); }

}  // namespace kovrax
