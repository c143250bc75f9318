#include "net/ProxyDiscovery.h"

#include <atomic>
#include <cstring>

#include "base/Messages.h"
#include "base/Text.h"
#include "platform/Wpad.h"

namespace kovrax {

namespace {

constexpr int kWpadLookupMs = 2000;

// The discovery log's texts in the message table.
constexpr int kMsgDirect = 2011;        // "Proxy: neposredna povezava (%s)"
constexpr int kMsgDirectFailed = 2012;  // "Proxy: neposredna povezava (%s: %s)"
constexpr int kMsgHttps = 2013;         // "Proxy: HTTPS proxy %s (%s)"
constexpr int kMsgSocks = 2014;         // "Proxy: SOCKS proxy %s (%s)"
constexpr int kMsgFromConfig = 2015;
constexpr int kMsgFromGnome = 2016;
constexpr int kMsgFromKde = 2017;
constexpr int kMsgFromEnvironment = 2018;
constexpr int kMsgFromScript = 2019;     // "skript %s"
constexpr int kMsgFromDetected = 2020;   // "samodejno zaznani skript %s"
constexpr int kMsgFromDetection = 2021;  // "samodejno zaznavanje"
constexpr int kMsgNoSettings = 2022;     // then 2023-2027: the other reasons, in DirectReason's order
constexpr int kMsgScriptAlert = 2028;    // "Skript: %s"
constexpr size_t kShownUrlMax = 200;

std::string Cut(const std::string& text) { return text.size() > kProxyTextMax ? text.substr(0, kProxyTextMax) : text; }

// What follows the first "name", up to the next ";".
std::string Entry(const std::string& text, const char* name) {
  const size_t start = text.find(name) + std::strlen(name);
  const size_t end = text.find(';', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A script address as the log shows it: without user and password, and not overlong.
std::string ShownUrl(const std::string& url) {
  std::string shown = url;
  const size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const size_t hostStart = scheme + 3;
    const size_t at = shown.find('@', hostStart);
    if (at != std::string::npos && at < shown.find('/', hostStart)) shown.erase(hostStart, at + 1 - hostStart);
  }
  return shown.size() > kShownUrlMax ? shown.substr(0, kShownUrlMax) + "..." : shown;
}

std::string SourceText(const DiscoveryOutcome& o) {
  if (o.source == "config") return LoadStr(kMsgFromConfig);
  if (o.source == "gnome") return LoadStr(kMsgFromGnome);
  if (o.source == "kde") return LoadStr(kMsgFromKde);
  if (o.source == "environment") return LoadStr(kMsgFromEnvironment);
  if (o.source == "script") return FmtLoadStr(kMsgFromScript, {ShownUrl(o.scriptUrl)});
  if (o.source == "detection") {
    return o.scriptUrl.empty() ? LoadStr(kMsgFromDetection) : FmtLoadStr(kMsgFromDetected, {ShownUrl(o.scriptUrl)});
  }
  return o.source;
}

// The proxy the connection will use: the first entry of the text.
std::string FirstEntry(const std::string& proxyText) { return text::Trim(proxyText.substr(0, proxyText.find(';'))); }

}  // namespace

int ProxyFromManualText(const std::string& text, std::string& proxyText) {
  const std::string manual = Cut(text);
  int kind = ProxyHttps;
  proxyText = manual;
  // Each later rule overrides the earlier ones.
  if (Contains(manual, "gopher=") || Contains(manual, "ftp=")) {
    kind = ProxyDirect;
    proxyText.clear();
  }
  if (Contains(manual, "socks=")) {
    kind = ProxySocks;
    proxyText = Entry(manual, "socks=");
  }
  if (Contains(manual, "http=")) {
    kind = ProxyHttps;
    proxyText = Entry(manual, "http=");
  }
  if (Contains(manual, "https=")) {
    kind = ProxyHttps;
    proxyText = Entry(manual, "https=");
  }
  return kind;
}

int ProxyFromScriptAnswer(const std::string& answer, std::string& proxyText) {
  proxyText.clear();
  // The answer is a text: whatever follows a NUL is not part of it.
  const std::string text = answer.substr(0, answer.find('\0'));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    size_t word = start;
    while (word < end && Blank(text[word])) ++word;
    size_t wordEnd = word;
    while (wordEnd < end && !Blank(text[wordEnd])) ++wordEnd;
    size_t address = wordEnd;
    while (address < end && Blank(text[address])) ++address;
    size_t addressEnd = end;
    while (addressEnd > address && Blank(text[addressEnd - 1])) --addressEnd;

    const std::string keyword = text::UpperAscii(std::string_view(text).substr(word, wordEnd - word));
    if (keyword == "DIRECT") return ProxyDirect;
    int kind = ProxyDirect;
    if (keyword == "PROXY" || keyword == "HTTP") kind = ProxyHttps;
    if (keyword == "SOCKS" || keyword == "SOCKS4") kind = ProxySocks;
    if (kind != ProxyDirect && addressEnd > address) {
      // The rest is kept as the system keeps it; the connection uses its first entry.
      proxyText = Cut(text.substr(address, addressEnd - address) + text.substr(end));
      return kind;
    }
    start = end + 1;
  }
  return ProxyDirect;
}

DiscoveryServices DefaultDiscoveryServices() {
  DiscoveryServices services;
  services.detectScriptUrl = [](std::string& url) {
    // DHCP offers no script address to an unprivileged Linux program; DNS is all there is.
    return DetectWpadUrl(
        LocalDnsDomain(),
        [](const std::string& name) {
          std::string address;
          return LookupIPv4Bounded(name, address, kWpadLookupMs) == 0;
        },
        url);
  };
  return services;
}

DiscoveryOutcome DecideProxy(const ProxyOptions& options, const std::string& url, const std::string& host,
                             const DiscoveryServices& services, const DiscoveryLog& log) {
  DiscoveryOutcome out;
  out.source = options.Source;
  // A cut address would fetch some other script: an overlong one is refused instead.
  std::string scriptUrl;
  bool refused = false;
  if (options.Flags & PROXY_TYPE_AUTO_PROXY_URL) {
    refused = options.AutoConfigUrl.size() > kProxyTextMax;
    if (!refused) scriptUrl = options.AutoConfigUrl;
  }
  std::string manual;
  if (options.Flags & PROXY_TYPE_PROXY) out.kind = ProxyFromManualText(options.ProxyServer, manual);
  if (!(options.Flags & (PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_AUTO_PROXY_URL))) {
    out.proxyText = manual;
    if (options.Source.empty() && !(options.Flags & PROXY_TYPE_PROXY)) out.reason = DirectReason::NoSettings;
    return out;
  }

  // From here on only a script can name a proxy: a failure anywhere is a direct connection,
  // even when a manual proxy is set as well.
  out.kind = ProxyDirect;
  out.source = "script";
  if (options.Flags & PROXY_TYPE_AUTO_DETECT) {
    std::string detected;
    if (services.detectScriptUrl && services.detectScriptUrl(detected) && detected.size() <= kProxyTextMax) {
      scriptUrl = detected;
      out.source = "detection";
    }
  }
  if (scriptUrl.empty()) {
    if (refused) out.scriptUrl = options.AutoConfigUrl;
    if (!refused && (options.Flags & PROXY_TYPE_AUTO_DETECT)) out.source = "detection";
    out.reason = refused ? DirectReason::DownloadFailed : DirectReason::NoScriptFound;
    return out;
  }
  out.scriptUrl = scriptUrl;
  PacLimits pac = services.pac;
  if (!pac.alert && log)
    pac.alert = [&log](const std::string& text) { log("B: " + FmtLoadStr(kMsgScriptAlert, {text})); };
  if (!pac.lookupsCapped && log) {
    pac.lookupsCapped = [&log] { log("B: " + FmtLoadStr(MsgPacLookupsCapped, {std::to_string(kPacLookupsMax)})); };
  }
  std::string answer;
  switch (FetchAndRunPacScript(scriptUrl, services.download, url, host, answer, pac)) {
    case PacOutcome::Answered: out.kind = ProxyFromScriptAnswer(answer, out.proxyText); break;
    case PacOutcome::TimedOut: out.reason = DirectReason::ScriptTimedOut; break;
    case PacOutcome::NotFetched: out.reason = DirectReason::DownloadFailed; break;
    case PacOutcome::NoProgram: {
      // An installation without it stays so: said once, every later script goes direct quietly.
      static std::atomic<bool> said{false};
      if (log && !said.exchange(true))
        log("R: " + FmtLoadStr(MsgPacProgramMissing, {pac.program.empty() ? PacProgramPath() : pac.program}));
      out.reason = DirectReason::ScriptError;
      break;
    }
    default: out.reason = DirectReason::ScriptError; break;
  }
  return out;
}

std::string DiscoveryLogLine(const DiscoveryOutcome& o) {
  switch (o.kind) {
    case ProxyHttps: return "B: " + FmtLoadStr(kMsgHttps, {FirstEntry(o.proxyText), SourceText(o)});
    case ProxySocks: return "B: " + FmtLoadStr(kMsgSocks, {FirstEntry(o.proxyText), SourceText(o)});
    default: break;
  }
  if (o.reason == DirectReason::None) return "B: " + FmtLoadStr(kMsgDirect, {SourceText(o)});
  const std::string reason =
      LoadStr(kMsgNoSettings + static_cast<int>(o.reason) - static_cast<int>(DirectReason::NoSettings));
  if (o.reason == DirectReason::NoSettings || o.source.empty()) return "B: " + FmtLoadStr(kMsgDirect, {reason});
  return "B: " + FmtLoadStr(kMsgDirectFailed, {SourceText(o), reason});
}

int DiscoverProxyWith(const ProxyOptions& options, const std::string& url, const std::string& host,
                      std::string& proxyText, const DiscoveryServices& services, const DiscoveryLog& log) {
  const DiscoveryOutcome out = DecideProxy(options, url, host, services, log);
  proxyText = out.proxyText;
  if (log) log(DiscoveryLogLine(out));
  return out.kind;
}

int DiscoverProxy(const TSettings& settings, const std::string& url, const std::string& host, std::string& proxyText,
                  const DiscoveryLog& log) {
  DiscoveryOutcome out;
  bool read = false;
  try {
    const ProxyOptions options =
        QueryProxyOptions(settings, ProcessEnvironment(), [] { return ProxyOptionsFromGnome(); });
    read = true;
    out = DecideProxy(options, url, host, DefaultDiscoveryServices(), log);
  } catch (...) {
    // Past the settings only the script's alert lines can fail, on the way to the log.
    out = DiscoveryOutcome{};
    out.reason = read ? DirectReason::ScriptError : DirectReason::SettingsUnreadable;
  }
  proxyText = out.proxyText;
  if (log) {
    try {
      log(DiscoveryLogLine(out));
    } catch (...) {  // the log line is not worth a failed connection
    }
  }
  return out.kind;
}

}  // namespace kovrax
