// The process environment as the program reads it. A start with raised privileges (the package's
// file capability, setuid or setgid) comes from a caller whose environment is not to be trusted:
// then every variable counts as unset, except the few that only choose the display.
#pragma once
#include <optional>
#include <string>

namespace kovrax::env {

// True when the process has rights its caller lacks (the kernel's AT_SECURE).
bool Privileged();

// A variable of the environment; nullopt when unset, and always on a privileged start.
std::optional<std::string> Get(const char* name);
// The same, empty when it is not set.
std::string Text(const char* name);

// DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, read on every start: they name no file, code or
// trust, and the window libraries read them anyway. Any other name reads as Get does.
std::optional<std::string> DisplayVariable(const char* name);

// The real user's home: HOME, else (and always on a privileged start) the password database.
std::string HomeDir();

// On a privileged start, removes the variables through which libraries that read the environment
// themselves (Qt, GLib and GTK, the GL loaders) would load code of the caller's choosing. Call
// first in main, before any thread exists.
void DropCodeLoadingVariables();

}  // namespace kovrax::env
