#include "app/WindowModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/SemaforThreadUnit.h"

namespace kovrax {
namespace {

constexpr const char* kModuleName = "kovrax-window.so";

// The installed layout, relative to the program's own file, so that any prefix works. The path
// has no symbolic links left: ".." may be resolved by the letters alone.
std::string InstalledPath() {
  const std::filesystem::path program = ProgramPath();
  return (program.parent_path() / KOVRAX_WINDOW_MODULE_FROM_BINDIR).lexically_normal().string();
}

// The folders the dynamic linker searches for the program's own libraries: its run path (only
// the build tree's program has one, which its copies keep), LD_LIBRARY_PATH where it is honoured,
// the system's. Asked for, not left to dlopen's search, which looks at its caller's run path: a
// sanitizer's interceptor in between would hide the program's.
std::vector<std::string> LibraryFolders() {
  std::vector<std::string> folders;
  void* self = dlopen(nullptr, RTLD_LAZY);
  Dl_serinfo size{};
  if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return folders;
  std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)),
                                                         &std::free);
  if (!info) return folders;
  info->dls_size = size.dls_size;
  info->dls_cnt = size.dls_cnt;
  if (dlinfo(self, RTLD_DI_SERINFO, info.get()) != 0) return folders;
  for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
  return folders;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string LoadError(const std::string& path) {
  const char* why = dlerror();
  return why ? why : path;
}

int Refuse(const std::string& reason) {
  std::fprintf(stderr,
               "kovrax: cannot load the status window: %s\n"
               "kovrax: without a window: kovrax --headless\n",
               reason.c_str());
  return 1;
}

// The module: installed, else in the program's library folders. A module that is there but does
// not load is the fault to report, not a reason to look on; when there is none, the installed
// path's reason.
void* LoadModule(std::string* reason) {
  const std::string installed = InstalledPath();
  if (void* module = dlopen(installed.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  *reason = LoadError(installed);
  if (Exists(installed)) return nullptr;
  for (const std::string& folder : LibraryFolders()) {
    const std::string path = folder + "/" + kModuleName;
    if (!Exists(path)) continue;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) *reason = LoadError(path);
    return module;
  }
  return nullptr;
}

}  // namespace

int RunWindowModule(int argc, char** argv) {
  std::string reason;
  void* module = LoadModule(&reason);
  if (!module) return Refuse(reason);
  using Version = const char* (*)();
  using Main = int (*)(int, char**);
  auto version = reinterpret_cast<Version>(dlsym(module, "kovrax_window_version"));
  auto entry = reinterpret_cast<Main>(dlsym(module, "kovrax_window_main"));
  if (!version || !entry) return Refuse(LoadError("no entry point"));
  if (std::strcmp(version(), KOVRAX_VERSION) != 0)
    return Refuse(std::string("the module is of version ") + version() + ", the program of " + KOVRAX_VERSION);
  // Never closed: Qt's threads and exit handlers live in it until the process ends.
  return entry(argc, argv);
}

}  // namespace kovrax
