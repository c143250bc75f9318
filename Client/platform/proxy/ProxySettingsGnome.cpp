// GNOME's proxy settings through GIO: org.gnome.system.proxy and its https, http and socks children.
// GIO is opened only once a schema folder that GIO reads may hold that schema.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Text.h"
#include "platform/proxy/GioLibrary.h"
#include "platform/proxy/ProxySettings.h"
#include "platform/proxy/ProxySettingsInternal.h"

namespace kovrax {

namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";

template <auto Release>
struct GioRelease {
  const GioApi* api;
  template <class T>
  void operator()(T* p) const {
    (api->*Release)(p);
  }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, GioRelease<&GioApi::settings_schema_unref>>;
using SettingsPtr = std::unique_ptr<GSettings, GioRelease<&GioApi::object_unref>>;
using VariantPtr = std::unique_ptr<GVariant, GioRelease<&GioApi::variant_unref>>;

// One schema with its settings object. Keys are checked against the schema first because
// GSettings aborts the process on a key the schema lacks.
struct Node {
  const GioApi* g;
  SchemaPtr schema{nullptr, {g}};
  SettingsPtr settings{nullptr, {g}};

  VariantPtr Get(const char* key, const GVariantType* type) const {
    VariantPtr none(nullptr, {g});
    if (!settings || !g->settings_schema_has_key(schema.get(), key)) return none;
    VariantPtr v(g->settings_get_value(settings.get(), key), {g});
    if (!v || !g->variant_is_of_type(v.get(), type)) return none;
    return v;
  }
  std::string String(const char* key) const {
    VariantPtr v = Get(key, G_VARIANT_TYPE_STRING);
    return v ? std::string(g->variant_get_string(v.get(), nullptr)) : std::string();
  }
  int Int(const char* key) const {
    VariantPtr v = Get(key, G_VARIANT_TYPE_INT32);
    return v ? g->variant_get_int32(v.get()) : 0;
  }
  std::string JoinedStrings(const char* key) const {
    VariantPtr v = Get(key, G_VARIANT_TYPE_STRING_ARRAY);
    std::string text;
    if (!v) return text;
    gsize n = 0;
    const gchar** items = g->variant_get_strv(v.get(), &n);
    for (gsize i = 0; i < n; ++i) text += (i ? ";" : "") + std::string(items[i]);
    g->free(items);
    return text;
  }
};

Node Open(const GioApi* g, GSettingsSchemaSource* source, GSettingsBackend* backend, const char* id) {
  Node node{g};
  node.schema.reset(g->settings_schema_source_lookup(source, id, TRUE));
  if (node.schema && g->settings_schema_get_path(node.schema.get())) {
    node.settings.reset(g->settings_new_full(node.schema.get(), backend, nullptr));
  }
  return node;
}

// "host:port" of a child schema, or empty when it names no host or no valid port. A host that the
// entry grammar would cut (a path, user info, a scheme) names none: cut, it would lose the port.
std::string HostPort(const Node& node) {
  const std::string host = node.String("host");
  const int port = node.Int("port");
  if (host.empty() || port < 1 || port > 65535) return {};
  const std::string entry = host + ":" + std::to_string(port);
  return ProxyEntryHostPort(entry, "") == entry ? entry : std::string();
}

std::optional<ProxyOptions> ReadGnome(const GioApi* g, GSettingsSchemaSource* source, GSettingsBackend* backend) {
  if (!source) source = g->settings_schema_source_get_default();
  if (!source) return std::nullopt;
  const Node proxy = Open(g, source, backend, kProxySchema);
  if (!proxy.settings) return std::nullopt;

  ProxyOptions o;
  o.Source = "gnome";
  o.ProxyBypass = proxy.JoinedStrings("ignore-hosts");
  const std::string mode = proxy.String("mode");
  if (mode == "auto") {
    // An automatic mode without a script address means: look for one on the network.
    o.AutoConfigUrl = text::Trim(proxy.String("autoconfig-url"));
    o.Flags |= o.AutoConfigUrl.empty() ? PROXY_TYPE_AUTO_DETECT : PROXY_TYPE_AUTO_PROXY_URL;
    return o;
  }
  if (mode == "manual") {
    std::string https = HostPort(Open(g, source, backend, "org.gnome.system.proxy.https"));
    const std::string socks = HostPort(Open(g, source, backend, "org.gnome.system.proxy.socks"));
    // As GLib's own resolver reads it: the HTTP proxy serves the schemes that have none of their
    // own, which is what the settings panel leaves when one proxy serves everything.
    if (https.empty()) https = HostPort(Open(g, source, backend, "org.gnome.system.proxy.http"));
    o.ProxyServer = proxysettings::ManualProxyText(https, socks);
    if (o.ProxyServer.empty()) return std::nullopt;
    o.Flags |= PROXY_TYPE_PROXY;
    return o;
  }
  return std::nullopt;
}

std::string JoinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::vector<std::string> SplitColons(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = list.find(':', start);
    parts.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// Every compiled schema file the default schema source may read, a few more rather than one
// fewer: GSETTINGS_SCHEMA_DIR (whole and split at ":", as GLib versions differ), the user's data
// folder and the system data folders.
std::vector<std::string> SchemaFiles(const EnvLookup& env) {
  std::vector<std::string> dirs;
  if (auto extra = env("GSETTINGS_SCHEMA_DIR")) {
    dirs.push_back(*extra);
    if (extra->find(':') != std::string::npos) {
      for (const std::string& d : SplitColons(*extra)) dirs.push_back(d);
    }
  }
  std::vector<std::string> dataDirs;
  const auto dataHome = env("XDG_DATA_HOME");
  if (dataHome && !dataHome->empty()) {
    dataDirs.push_back(*dataHome);
  } else {
    // As GLib finds the home folder: $HOME when set, else the password file.
    if (auto home = env("HOME")) {
      dataDirs.push_back(JoinPath(*home, ".local/share"));
    } else {
      passwd entry{};
      passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        dataDirs.push_back(JoinPath(found->pw_dir, ".local/share"));
      }
    }
  }
  const auto systemDirs = env("XDG_DATA_DIRS");
  for (const std::string& d :
       SplitColons(systemDirs && !systemDirs->empty() ? *systemDirs : "/usr/local/share/:/usr/share/")) {
    dataDirs.push_back(d);
  }
  for (const std::string& d : dataDirs) dirs.push_back(JoinPath(d, "glib-2.0/schemas"));
  std::vector<std::string> files;
  for (const std::string& d : dirs) files.push_back(JoinPath(d, "gschemas.compiled"));
  return files;
}

// Whether the file's bytes contain text; true too when it cannot be read here, as GIO might.
// Read in pieces (no mapping: a file cut short meanwhile would fault), each searched together
// with the end of the one before.
bool FileHolds(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string window;
  char piece[65536];
  bool holds = false;
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) holds = true;
    if (n <= 0) break;
    window.append(piece, static_cast<size_t>(n));
    if (window.find(text) != std::string::npos) {
      holds = true;
      break;
    }
    window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
  }
  close(fd);
  return holds;
}

// A compiled schema file keeps each schema's id whole in its table of schemas, so a file without
// those bytes does not hold the schema. Files are read again only when they changed.
bool FileMayHoldSchema(const std::string& path) {
  struct Seen {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    bool holds;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen> seen;

  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = seen.find(path);
  if (it != seen.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
      it->second.size == st.st_size && it->second.modified.tv_sec == st.st_mtim.tv_sec &&
      it->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
    return it->second.holds;
  }
  seen[path] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, FileHolds(path, kProxySchema)};
  return seen[path].holds;
}

}  // namespace

bool GnomeProxySchemaMayBeInstalled(const EnvLookup& env) {
  for (const std::string& file : SchemaFiles(env)) {
    if (FileMayHoldSchema(file)) return true;
  }
  return false;
}

std::optional<ProxyOptions> ProxyOptionsFromGnome() {
  return ProxyOptionsFromGnome(DefaultGio(), ProcessEnvironment());
}

std::optional<ProxyOptions> ProxyOptionsFromGnome(GioLibrary& gio, const EnvLookup& env) {
  if (!GnomeProxySchemaMayBeInstalled(env)) return std::nullopt;
  const GioApi* g = gio.Get();
  if (!g) return std::nullopt;
  return ReadGnome(g, nullptr, nullptr);
}

std::optional<ProxyOptions> ProxyOptionsFromGnome(GSettingsSchemaSource* source, GSettingsBackend* backend) {
  const GioApi* g = DefaultGio().Get();
  if (!g) return std::nullopt;
  return ReadGnome(g, source, backend);
}

}  // namespace kovrax
