#include "app/WindowModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/SemaforThreadUnit.h"

namespace kovrax {
namespace {

constexpr const char* kModuleName = "kovrax-window.so";

// Where the module is looked for, in order: the installed layout, relative to the program's own
// file (so that any prefix works, symbolic links to the program included); then the bare name,
// which only the build tree's run path resolves. Installed, the program has no run path.
std::vector<std::string> Candidates() {
  std::vector<std::string> paths;
  // The program's path has no symbolic links left: ".." may be resolved by the letters alone.
  const std::filesystem::path program = ProgramPath();
  if (program.has_parent_path())
    paths.push_back((program.parent_path() / KOVRAX_WINDOW_MODULE_FROM_BINDIR).lexically_normal().string());
  paths.push_back(kModuleName);
  return paths;
}

int Refuse(const std::string& reason) {
  std::fprintf(stderr,
               "kovrax: cannot load the status window: %s\n"
               "kovrax: without a window: kovrax --headless\n",
               reason.c_str());
  return 1;
}

}  // namespace

int RunWindowModule(int argc, char** argv) {
  std::string reasons;
  void* module = nullptr;
  for (const std::string& path : Candidates()) {
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) break;
    const char* why = dlerror();
    reasons += (reasons.empty() ? "" : "; ") + std::string(why ? why : path);
    // A module that is there but does not load is the fault to report, not a reason to look on.
    if (path.find('/') != std::string::npos && access(path.c_str(), F_OK) == 0) return Refuse(why ? why : path);
  }
  if (!module) return Refuse(reasons);
  using Version = const char* (*)();
  using Main = int (*)(int, char**);
  auto version = reinterpret_cast<Version>(dlsym(module, "kovrax_window_version"));
  auto entry = reinterpret_cast<Main>(dlsym(module, "kovrax_window_main"));
  if (!version || !entry) {
    const char* why = dlerror();
    return Refuse(why ? why : "no entry point");
  }
  if (std::strcmp(version(), KOVRAX_VERSION) != 0)
    return Refuse(std::string("the module is of version ") + version() + ", the program of " + KOVRAX_VERSION);
  // Never closed: Qt's threads and exit handlers live in it until the process ends.
  return entry(argc, argv);
}

}  // namespace kovrax
