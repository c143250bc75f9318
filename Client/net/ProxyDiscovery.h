// How to reach the ballot server: directly, through an HTTPS proxy or through a SOCKS proxy, as
// the user's proxy settings (or a proxy auto-configuration script) decide. Computed afresh for
// every connection; never raises. Each discovery writes one log line saying which way and why.
#pragma once
#include <functional>
#include <string>

#include "base/Settings.h"
#include "platform/Download.h"
#include "platform/PacEngine.h"
#include "platform/proxy/ProxySettings.h"

namespace kovrax {

enum ProxyKind : int { ProxyDirect = 0, ProxyHttps = 1, ProxySocks = 2 };

// Where discovery's log lines go: texts with their colour prefix ("B: "), UTF-8. Empty: nowhere.
using DiscoveryLog = std::function<void(const std::string& text)>;

// url is "https://" + host. On ProxyHttps/ProxySocks, proxyText holds the proxy ("host:port",
// or the rest of a script's answer from the entry used), at most 1023 bytes.
int DiscoverProxy(const TSettings& settings, const std::string& url, const std::string& host, std::string& proxyText,
                  const DiscoveryLog& log = {});

// Longest proxy text kept (longer ones are cut) and longest script address used (longer ones
// are refused).
constexpr size_t kProxyTextMax = 1023;

// The manual proxy text rules: "https=" over "http=" over "socks=", "ftp="/"gopher=" direct, a
// text without entries one proxy for everything.
int ProxyFromManualText(const std::string& text, std::string& proxyText);

// A script's answer, read as browsers read it: entries separated by ";", each a keyword in any
// case and an address, blanks around both. The first entry the connection can use decides:
// "PROXY"/"HTTP" an HTTPS proxy, "SOCKS"/"SOCKS4" a SOCKS proxy, "DIRECT" direct; entries of
// other kinds ("HTTPS", "SOCKS5", ...) and entries without an address are passed over. The proxy
// text is the answer from that entry's address on. Nothing usable: direct.
int ProxyFromScriptAnswer(const std::string& answer, std::string& proxyText);

// What automatic configuration runs on; replaceable so that it can be exercised on loopback.
struct DiscoveryServices {
  std::function<bool(std::string& url)> detectScriptUrl;  // WPAD; null: never finds one
  DownloadLimits download;
  PacLimits pac;  // its alert, when null, goes to the discovery's log
};
DiscoveryServices DefaultDiscoveryServices();

// Why a discovery went direct although settings pointed elsewhere (or there were none).
enum class DirectReason {
  None,                // the settings or the script said so
  NoSettings,          // no source had any
  NoScriptFound,       // detection found no script address
  DownloadFailed,      // the script could not be had (an overlong address included)
  ScriptError,         // the script failed, or its process died
  ScriptTimedOut,      // the script ran out of time
  SettingsUnreadable,  // reading the settings failed
};

// One discovery's decision and where it came from.
struct DiscoveryOutcome {
  int kind = ProxyDirect;
  std::string proxyText;
  // ProxyOptions::Source ("config", "gnome", "kde", "environment"), "script" for a configured
  // script address, "detection" for automatic detection; empty without settings.
  std::string source;
  std::string scriptUrl;  // the script consulted
  DirectReason reason = DirectReason::None;
};

DiscoveryOutcome DecideProxy(const ProxyOptions& options, const std::string& url, const std::string& host,
                             const DiscoveryServices& services, const DiscoveryLog& log = {});

// The log line of a decision: "B: " and the message-table text naming the way, the proxy and the
// source, and for a failure its reason.
std::string DiscoveryLogLine(const DiscoveryOutcome& outcome);

// Discovery on given options, with its log line.
int DiscoverProxyWith(const ProxyOptions& options, const std::string& url, const std::string& host,
                      std::string& proxyText, const DiscoveryServices& services, const DiscoveryLog& log = {});

}  // namespace kovrax
