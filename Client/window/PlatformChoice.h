// Which of Qt's window systems the status window opens on. X is preferred where it answers (the
// window stays on top in its corner there, also through XWayland); a Wayland-only session gets
// the Wayland plugin; where neither can start, the agent runs without a window instead of letting
// Qt abort.
#pragma once
#include <functional>
#include <string>

namespace kovrax {

struct TPlatformProbe {
  std::function<bool(const std::string& plugin)> HasPlugin;       // "xcb", "wayland"
  std::function<bool(const std::string& display)> XAnswers;       // $DISPLAY
  std::function<bool(const std::string& socket)> WaylandAnswers;  // $WAYLAND_DISPLAY
};

// The real probes: Qt's platform plugin folder, and a connection through the client library.
TPlatformProbe SystemPlatformProbe();
// The real probe keeps its X connection until this is called, once Qt has connected.
void ReleasePlatformProbe();

// "xcb", "wayland", or empty when no window can open. Null or empty variables are unset.
std::string ChoosePlatform(const char* display, const char* waylandDisplay, const TPlatformProbe& probe);

}  // namespace kovrax
