/*
 * Shared text rules of the proxy sources and the order in which those sources are asked.
 * ProxyEntryHostPort cuts the scheme, user info, path and port from an entry and rebuilds
 * "host:port". QueryProxyOptions returns the first source's non-null options, and it reaches GNOME
 * only through the function it is given.
 */
#include "platform/proxy/ProxySettings.h"

#include <cstdlib>
#include <vector>

#include "base/Environment.h"
#include "base/Text.h"
#include "platform/proxy/ProxySettingsInternal.h"

namespace kovrax {
namespace proxysettings {

bool IsTrue(const std::string& value) {
  const std::string v = text::LowerAscii(text::Trim(value));
  return v == "true" || v == "yes" || v == "on" || v == "1";
}

std::string ManualProxyText(const std::string& https, const std::string& socks) {
  std::string text;
  if (!https.empty()) text = "https=" + https;
  // With both set this gives "https=a:1;socks=b:2"; with only socks it gives "socks=b:2", so there
  // is never a leading ";".
  if (!socks.empty()) text += (text.empty() ? "socks=" : ";socks=") + socks;
  return text;
}

}  // namespace proxysettings

namespace {

// Empty pieces stay: "http," gives "http" and "", which lets ProxyEntryHostPort accept an entry
// that has no scheme.
std::vector<std::string> SplitKeepEmpty(const std::string& list, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = list.find(sep, start);
    parts.push_back(list.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// A host that can stand in the manual proxy text without breaking its "name=value;" syntax.
bool UsableHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Blanks, control bytes, DEL and the text's separators reject a host; bytes above 0x7f pass.
    if (u <= ' ' || u == 0x7f || c == ';' || c == '=' || c == '/' || c == '@') return false;
  }
  return true;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // A privileged start still finds the desktop's settings in the real user's home.
    if (name == "HOME") return env::HomeDir();
    return env::Get(name.c_str());
  };
}

std::string ProxyEntryHostPort(const std::string& entry, const std::string& acceptedSchemes) {
  std::string rest = text::Trim(entry);
  if (rest.empty()) return {};
  std::string scheme;
  const size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    // Without "://" the scheme stays empty and matches only an empty piece of the list; the list
    // pieces are trimmed but not lower-cased.
    scheme = text::LowerAscii(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  bool accepted = false;
  for (const std::string& s : SplitKeepEmpty(acceptedSchemes, ',')) {
    if (text::Trim(s) == scheme) accepted = true;
  }
  if (!accepted) return {};

  // KDE writes "host port"; everything else "host:port", optionally with a path and user info.
  std::string host, port;
  const size_t space = rest.find(' ');
  if (space != std::string::npos) {
    host = rest.substr(0, space);
    port = text::Trim(rest.substr(space + 1));
  } else {
    host = rest;
  }
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  // The path is cut before the user info, so "u:p@h:8080/x" becomes "h:8080" and then splits into
  // port 8080 and host "h".
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (space == std::string::npos) {
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // The colon must come after any "]", so "[::1]:3128" splits into "[::1]" and 3128.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      port = host.substr(colon + 1);
      host.resize(colon);
    }
  }
  if (!UsableHost(host)) return {};
  // When no port is written, as with "h", "h:" or a space with nothing after it, the host is
  // returned alone.
  if (port.empty()) return host;
  // At most five digits: "000080" is no port.
  const auto number = port.size() <= 5 ? text::ParseDecimal(port, 65535) : std::nullopt;
  if (!number || *number < 1) return {};
  // The port is rebuilt from the parsed number rather than copied from the text.
  return host + ":" + std::to_string(*number);
}

ProxyOptions QueryProxyOptions(const TSettings& settings, const EnvLookup& env, const GnomeSource& gnome) {
  if (auto o = ProxyOptionsFromConfig(settings)) return *o;
  // An empty GnomeSource skips GNOME.
  if (gnome) {
    if (auto o = gnome()) return *o;
  }
  if (auto o = ProxyOptionsFromKde(KdeConfigPath(env))) return *o;
  if (auto o = ProxyOptionsFromEnvironment(env)) return *o;
  // Default options: PROXY_TYPE_DIRECT with an empty Source.
  return ProxyOptions{};
}

}  // namespace kovrax
