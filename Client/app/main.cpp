// Program entry: kovrax [--headless] [PORT] | --terminate | --help | --version (UsageText).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Headless.h"
#include "app/TerminateSwitch.h"
#include "app/VersionInfo.h"
#include "app/WindowModule.h"
#include "base/Environment.h"
#include "base/Text.h"

int main(int argc, char** argv) {
  // This runs first, before any library is loaded, including the window module opened by
  // RunWindowModule.
  kovrax::env::DropCodeLoadingVariables();
  // --terminate is recognised only as the first argument, in any case, and before any parsing, so
  // other arguments cannot make it fail.
  if (argc > 1 && kovrax::text::EqualsNoCase(argv[1], "--terminate")) return kovrax::RunTerminate();
  kovrax::CommandLine cl = kovrax::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.error.empty()) {
    std::fprintf(stderr, "kovrax: %s\n%s", cl.error.c_str(), kovrax::UsageText().c_str());
    return 2;
  }
  if (cl.help) {
    std::fputs(kovrax::UsageText().c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::fputs(kovrax::ProgramVersionReport().c_str(), stdout);
    return 0;
  }
  const bool display = kovrax::env::DisplayVariable("DISPLAY") || kovrax::env::DisplayVariable("WAYLAND_DISPLAY");
#ifdef KOVRAX_WITH_GUI
  if (display && !cl.headless) {
    const int rc = kovrax::RunWindowModule(argc, argv);
    // Only kNoWindowSystem falls through to headless; every other status, including 1 from a
    // failed load, is the program's exit status.
    if (rc != kovrax::kNoWindowSystem) return rc;
  }
#else
  (void)display;
#endif
  return kovrax::RunHeadless(cl.port);
}
