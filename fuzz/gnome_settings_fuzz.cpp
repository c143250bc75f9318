// GNOME's proxy settings on arbitrary values, read as the agent reads them through GIO from a
// memory backend over the system's schema. The input, split at zero bytes, gives mode,
// autoconfig-url, ignore-hosts (comma-separated), then host and port of https, socks and http.
// No crash, and only options the discovery can use: a proxy text of host:port entries, a script
// address without surrounding blanks.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "net/ProxyDiscovery.h"
#include "platform/proxy/ProxySettings.h"

using kovrax::fuzz::Check;

namespace {

struct Gnome {
  GSettingsSchemaSource* source = nullptr;
  GSettingsBackend* backend = nullptr;
  GSettings* proxy = nullptr;
  GSettings* https = nullptr;
  GSettings* socks = nullptr;
  GSettings* http = nullptr;
};

GSettings* Open(const Gnome& g, const char* id) {
  GSettingsSchema* schema = g_settings_schema_source_lookup(g.source, id, FALSE);
  Check(schema != nullptr);
  GSettings* settings = g_settings_new_full(schema, g.backend, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

// The system's schema compiled into a folder of its own (package gsettings-desktop-schemas,
// glib-compile-schemas of libglib2.0-bin), on a memory backend.
const Gnome& TheGnome() {
  static const Gnome* gnome = [] {
    char tmpl[] = "/tmp/kovrax-fuzz-gschema-XXXXXX";
    static std::string dir = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(dir); });
    const std::string command =
        "cp /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml "
        "/usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml '" +
        dir + "' && glib-compile-schemas '" + dir + "'";
    Check(std::system(command.c_str()) == 0);
    auto* g = new Gnome;
    g->source = g_settings_schema_source_new_from_directory(dir.c_str(), nullptr, FALSE, nullptr);
    Check(g->source != nullptr);
    g->backend = g_memory_settings_backend_new();
    g->proxy = Open(*g, "org.gnome.system.proxy");
    g->https = Open(*g, "org.gnome.system.proxy.https");
    g->socks = Open(*g, "org.gnome.system.proxy.socks");
    g->http = Open(*g, "org.gnome.system.proxy.http");
    return g;
  }();
  return *gnome;
}

// GSettings holds only UTF-8 texts.
void SetString(GSettings* s, const char* key, const std::string& value) {
  gchar* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
  g_settings_set_string(s, key, valid);
  g_free(valid);
}

// Within the schema's range 0 to 65535.
int Port(const std::string& text) { return static_cast<int>(std::strtoul(text.c_str(), nullptr, 10) % 65536); }

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// "host:port" with a port from 1 to 65535 and a host without blanks, controls or separators.
void CheckHostPort(const std::string& entry) {
  const size_t colon = entry.rfind(':');
  Check(colon != std::string::npos && colon > 0);
  const std::string port = entry.substr(colon + 1);
  Check(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
  const unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
  Check(n >= 1 && n <= 65535);
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(entry[i]);
    Check(c > ' ' && c != 0x7f && c != ';' && c != '=' && c != '/' && c != '@');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const Gnome& g = TheGnome();
  std::vector<std::string> v = kovrax::fuzz::Split(std::string(reinterpret_cast<const char*>(data), size), '\0');
  v.resize(9);
  // The mode is an enumeration: any other text cannot be stored.
  const char* mode = v[0] == "manual" ? "manual" : v[0] == "auto" ? "auto" : v[0] == "none" ? "none" : nullptr;
  if (!mode) mode = (v[0].empty() ? 0 : static_cast<unsigned char>(v[0][0]) % 3) == 0 ? "manual" : "auto";
  g_settings_set_string(g.proxy, "mode", mode);
  SetString(g.proxy, "autoconfig-url", v[1]);
  std::vector<std::string> hosts = kovrax::fuzz::Split(v[2], ',');
  std::vector<gchar*> strv;
  for (const std::string& h : hosts) strv.push_back(g_utf8_make_valid(h.data(), static_cast<gssize>(h.size())));
  strv.push_back(nullptr);
  g_settings_set_strv(g.proxy, "ignore-hosts", strv.data());
  for (gchar* s : strv) g_free(s);
  SetString(g.https, "host", v[3]);
  g_settings_set_int(g.https, "port", Port(v[4]));
  SetString(g.socks, "host", v[5]);
  g_settings_set_int(g.socks, "port", Port(v[6]));
  SetString(g.http, "host", v[7]);
  g_settings_set_int(g.http, "port", Port(v[8]));

  const std::optional<kovrax::ProxyOptions> o = kovrax::ProxyOptionsFromGnome(g.source, g.backend);
  if (!o) return 0;
  Check(o->Source == "gnome");
  Check(std::string(mode) != "none");
  if (o->Flags & kovrax::PROXY_TYPE_PROXY) {
    Check(std::string(mode) == "manual");
    std::string text;
    const int kind = kovrax::ProxyFromManualText(o->ProxyServer, text);
    Check(kind == kovrax::ProxyHttps || kind == kovrax::ProxySocks);
    for (const std::string& entry : kovrax::fuzz::Split(o->ProxyServer, ';')) {
      const size_t eq = entry.find('=');
      Check(eq != std::string::npos);
      Check(entry.compare(0, eq, "https") == 0 || entry.compare(0, eq, "socks") == 0);
      CheckHostPort(entry.substr(eq + 1));
    }
  }
  if (o->Flags & kovrax::PROXY_TYPE_AUTO_PROXY_URL) {
    Check(!o->AutoConfigUrl.empty() && !Blank(o->AutoConfigUrl.front()) && !Blank(o->AutoConfigUrl.back()));
  }
  return 0;
}
