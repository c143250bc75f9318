#include "window/PlatformChoice.h"

#include <dlfcn.h>

#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <optional>

#include "base/Environment.h"

namespace kovrax {
namespace {

// The client libraries Qt's plugins use, asked the way the plugins will ask: a display that needs
// an authority cookie, or a socket whose server has not finished starting, answers here exactly
// as it will answer Qt. They stay loaded: the plugin loads them again anyway.
void* ClientLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// The probe's X connection, held until Qt has its own: an X server without other clients resets
// when its last one leaves, and would refuse Qt while it does.
struct THeldX {
  void* connection = nullptr;
  void (*disconnect)(void*) = nullptr;
};
THeldX& HeldX() {
  static THeldX held;
  return held;
}

bool XcbConnects(const std::string& display) {
  void* lib = ClientLibrary("libxcb.so.1");
  if (!lib) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "xcb_disconnect"));
  if (!connect || !hasError || !disconnect) return false;
  void* connection = connect(display.c_str(), nullptr);
  if (!connection) return false;
  if (hasError(connection) != 0) {
    disconnect(connection);
    return false;
  }
  ReleasePlatformProbe();
  HeldX() = {connection, disconnect};
  return true;
}

bool WaylandConnects(const std::string& socket) {
  void* lib = ClientLibrary("libwayland-client.so.0");
  if (!lib) return false;
  using Connect = void* (*)(const char*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(lib, "wl_display_connect"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "wl_display_disconnect"));
  if (!connect || !disconnect) return false;
  void* display = connect(socket.c_str());
  if (!display) return false;
  disconnect(display);
  return true;
}

// Qt looks in its own folder and in QT_QPA_PLATFORM_PLUGIN_PATH.
bool PlatformPluginPresent(const std::string& name) {
  QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")};
  if (const std::optional<std::string> extra = env::Get("QT_QPA_PLATFORM_PLUGIN_PATH"))
    folders += QString::fromStdString(*extra).split(QLatin1Char(':'), Qt::SkipEmptyParts);
  const QString pattern = QStringLiteral("libq") + QString::fromStdString(name) + QStringLiteral("*.so");
  for (const QString& f : folders)
    if (!QDir(f).entryList({pattern}, QDir::Files).isEmpty()) return true;
  return false;
}

bool Set(const char* v) { return v && *v; }

}  // namespace

void ReleasePlatformProbe() {
  THeldX& held = HeldX();
  if (held.connection) held.disconnect(held.connection);
  held = {};
}

TPlatformProbe SystemPlatformProbe() { return {PlatformPluginPresent, XcbConnects, WaylandConnects}; }

std::string ChoosePlatform(const char* display, const char* waylandDisplay, const TPlatformProbe& probe) {
  if (Set(display) && probe.HasPlugin("xcb") && probe.XAnswers(display)) return "xcb";
  if (Set(waylandDisplay) && probe.HasPlugin("wayland") && probe.WaylandAnswers(waylandDisplay)) return "wayland";
  return {};
}

}  // namespace kovrax
