// The proxy settings texts on arbitrary bytes: the ProxyServer grammar, the proxy variables of
// the environment and KDE's kioslaverc. No crash, and only options the discovery can use.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "net/ProxyDiscovery.h"
#include "platform/proxy/ProxySettings.h"

using kovrax::fuzz::Check;

namespace {

void CheckOptions(const std::optional<kovrax::ProxyOptions>& options) {
  if (!options) return;
  Check(!options->Source.empty());
  if (options->Flags & kovrax::PROXY_TYPE_PROXY) Check(!options->ProxyServer.empty());
}

void ManualText(const std::string& text) {
  std::string proxyText = "left over";
  const int kind = kovrax::ProxyFromManualText(text, proxyText);
  Check(kind == kovrax::ProxyDirect || kind == kovrax::ProxyHttps || kind == kovrax::ProxySocks);
  Check(proxyText.size() <= kovrax::kProxyTextMax);
  if (kind == kovrax::ProxyDirect) Check(proxyText.empty());
}

// The input split at NUL bytes: the values of https_proxy, all_proxy, no_proxy (and their upper
// case names), in that order.
void Environment(const std::string& input) {
  const std::vector<std::string> parts = kovrax::fuzz::Split(input, '\0');
  const char* names[] = {"https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  std::map<std::string, std::string> env;
  for (size_t i = 0; i < parts.size() && i < std::size(names); ++i) env[names[i]] = parts[i];
  const auto options =
      kovrax::ProxyOptionsFromEnvironment([&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  CheckOptions(options);
  if (options) ManualText(options->ProxyServer);
  for (const std::string& part : parts) {
    const std::string hostPort = kovrax::ProxyEntryHostPort(part, "http,socks4,socks,");
    Check(hostPort.find("://") == std::string::npos);
  }
}

// The whole input as a kioslaverc file.
void KdeFile(const std::string& input) {
  const int fd = memfd_create("kioslaverc", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
    const auto options = kovrax::ProxyOptionsFromKde("/proc/self/fd/" + std::to_string(fd));
    CheckOptions(options);
    if (options) ManualText(options->ProxyServer);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  ManualText(input);
  Environment(input);
  KdeFile(input);
  return 0;
}
