/*
 * Chooses the Qt platform plugin. It returns xcb when a display is named, its plugin is installed
 * and the X server answers on its socket. Otherwise it returns wayland under the same three tests,
 * and failing both, an empty name. The tests are reached through TPlatformProbe, so ChoosePlatform
 * can be given other answers; SystemPlatformProbe supplies the ones that look at the system.
 */
#include "app/PlatformChoice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <cstring>

namespace kovrax {
namespace {

// Tries a Unix stream connection and closes it at once. With abstract set, the name goes after a
// leading zero byte, and the length counts only the bytes used, as an abstract name needs. A path
// too long for sun_path counts as no answer.
bool Connects(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

// Only a local display (":0", "unix:0.0") can be asked cheaply; any other is taken to answer and
// left to Qt.
bool LocalXAnswers(const std::string& display) {
  // Example: "unix:0.0" becomes ":0.0", and its number is then "0".
  std::string rest = display;
  if (rest.rfind("unix:", 0) == 0)
    rest = rest.substr(4);
  else if (rest.empty() || rest[0] != ':')
    return true;
  std::string number = rest.substr(1);
  number = number.substr(0, number.find('.'));  // the screen does not matter
  // An empty or non-decimal number cannot name a socket, so it gives no answer.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The server may listen in the abstract namespace or on the socket file, so both are tried.
  return Connects(path, true) || Connects(path, false);
}

bool WaylandSocketAnswers(const std::string& socket) {
  // An absolute name is used as it stands. Otherwise the name is looked up in XDG_RUNTIME_DIR, and
  // without that variable there is no answer.
  if (!socket.empty() && socket[0] == '/') return Connects(socket, false);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && Connects(std::string(runtime) + "/" + socket, false);
}

// Qt looks in its own folder and in QT_QPA_PLATFORM_PLUGIN_PATH.
bool PlatformPluginPresent(const std::string& name) {
  QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")};
  if (const char* extra = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"))
    folders += QString::fromLocal8Bit(extra).split(QLatin1Char(':'), Qt::SkipEmptyParts);
  // For the name "xcb", this matches a file such as libqxcb.so in any of the folders.
  const QString pattern = QStringLiteral("libq") + QString::fromStdString(name) + QStringLiteral("*.so");
  for (const QString& f : folders)
    if (!QDir(f).entryList({pattern}, QDir::Files).isEmpty()) return true;
  return false;
}

bool Set(const char* v) { return v && *v; }

}  // namespace

TPlatformProbe SystemPlatformProbe() { return {PlatformPluginPresent, LocalXAnswers, WaylandSocketAnswers}; }

std::string ChoosePlatform(const char* display, const char* waylandDisplay, const TPlatformProbe& probe) {
  // X goes first. The tests run in order and stop at the first failure, so no socket is probed for
  // a platform whose plugin is absent.
  if (Set(display) && probe.HasPlugin("xcb") && probe.XAnswers(display)) return "xcb";
  if (Set(waylandDisplay) && probe.HasPlugin("wayland") && probe.WaylandAnswers(waylandDisplay)) return "wayland";
  return {};
}

}  // namespace kovrax
