// A proxy script's answer on arbitrary bytes, and the proxy text it yields as the connection
// reads it: no crash, a known kind, a bounded text.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "base/KovraException.h"
#include "base/Text.h"
#include "net/ProxyDiscovery.h"
#include "net/ServerConnection.h"

using kovrax::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string proxyText = "left over";
  const int kind = kovrax::ProxyFromScriptAnswer(answer, proxyText);
  Check(kind == kovrax::ProxyDirect || kind == kovrax::ProxyHttps || kind == kovrax::ProxySocks);
  Check(proxyText.size() <= kovrax::kProxyTextMax);
  Check(proxyText.find('\0') == std::string::npos);
  if (kind == kovrax::ProxyDirect) Check(proxyText.empty());
  // Answers are read as browsers read them (any case, several entries): a proxy comes only from
  // an entry of its own kind.
  const std::string upper = kovrax::text::UpperAscii(answer);
  if (kind == kovrax::ProxyHttps)
    Check(upper.find("PROXY") != std::string::npos || upper.find("HTTP") != std::string::npos);
  if (kind == kovrax::ProxySocks) Check(upper.find("SOCKS") != std::string::npos);
  if (kind == kovrax::ProxyDirect) return 0;
  try {
    std::string host;
    unsigned short port = 0;
    kovrax::ParseProxyText(proxyText, host, port);
    Check(host.find(':') == std::string::npos);
  } catch (const kovrax::KovraException& e) {
    Check(e.Message() == kovrax::LoadStr(kovrax::MsgBadProxyAddress));
  }
  return 0;
}
