// The window module's two exported symbols; everything else in it is hidden.
#include <cstdio>
#include <exception>

#include "window/GuiMain.h"
#include "app/WindowModule.h"

extern "C" __attribute__((visibility("default"))) int kovrax_window_main(int argc, char** argv) {
  // Nothing may cross the C boundary back into the program.
  try {
    return kovrax::RunGui(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovrax: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kovrax: the window ended with an unknown failure\n");
  }
  return 1;
}

extern "C" __attribute__((visibility("default"))) const char* kovrax_window_version() { return KOVRAX_VERSION; }
