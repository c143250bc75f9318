// The status window lives in a module of its own (kovrax-window.so), loaded only when a window
// is wanted: the headless agent never maps Qt.
#pragma once

// The module's entry points; the module exports nothing else.
extern "C" {
// The window's whole life: single instance, the status window, its message loop; the exit status.
int kovrax_window_main(int argc, char** argv);
// KOVRAX_VERSION of the build the module comes from.
const char* kovrax_window_version();
}

namespace kovrax {

// The module's exit status when no window system here can show a window (it has said so): the
// program then runs without a window.
inline constexpr int kNoWindowSystem = 75;

// Loads the window module and runs it. When it cannot be loaded, says why on stderr and returns
// status 1: a desktop session without a window would leave the voter with nothing to see.
int RunWindowModule(int argc, char** argv);

}  // namespace kovrax
