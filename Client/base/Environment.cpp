/*
 * Reads the process environment under one rule: on a privileged start the caller's values are
 * ignored. Privileged asks the kernel's auxiliary vector, and Get and Text read through
 * secure_getenv, so on such a start every variable is unset. DisplayVariable lets three display
 * names through plain getenv. HomeDir falls back from HOME to the password entry, and
 * DropCodeLoadingVariables strips a fixed list of plugin paths.
 */
#include "base/Environment.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kovrax::env {

bool Privileged() { return getauxval(AT_SECURE) != 0; }

std::optional<std::string> Get(const char* name) {
  // glibc's secure_getenv answers nullptr whenever AT_SECURE is set.
  const char* v = secure_getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Text(const char* name) { return Get(name).value_or(std::string()); }

std::optional<std::string> DisplayVariable(const char* name) {
  // Only an exact match with one of the three names skips the privilege check; any other name
  // falls through to Get and so reads as unset on a privileged start.
  for (const char* harmless : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (std::strcmp(name, harmless) != 0) continue;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  }
  return Get(name);
}

std::string HomeDir() {
  const std::string home = Text("HOME");
  if (!home.empty()) return home;
  // getpwuid_r keeps the entry's strings in this caller buffer; if 16384 bytes is too small it
  // returns a nonzero error, and the lookup ends at "/root".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getuid is the real user, not the effective one, so a setuid start finds its caller's home; a
  // pw_dir not starting with '/' is refused like a failed lookup.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/root";
}

void DropCodeLoadingVariables() {
  if (!Privileged()) return;
  // glibc's loader has already removed its own (LD_*, GCONV_PATH, ...); OpenSSL and p11-kit read
  // theirs through secure_getenv.
  static const char* const kLoaders[] = {
      "QT_PLUGIN_PATH",
      "QT_QPA_PLATFORM_PLUGIN_PATH",
      "QML_IMPORT_PATH",
      "QML2_IMPORT_PATH",
      "GIO_EXTRA_MODULES",
      "GIO_MODULE_DIR",
      "GTK_PATH",
      "GTK_MODULES",
      "GTK3_MODULES",
      "GTK_IM_MODULE_FILE",
      "GTK_EXE_PREFIX",
      "GDK_PIXBUF_MODULE_FILE",
      "GDK_PIXBUF_MODULEDIR",
      "LIBGL_DRIVERS_PATH",
      "LIBGL_DRIVERS_DIR",
      "__EGL_VENDOR_LIBRARY_DIRS",
      "__EGL_VENDOR_LIBRARY_FILENAMES",
      "__GLX_VENDOR_LIBRARY_NAME",
      "__EGL_EXTERNAL_PLATFORM_CONFIG_DIRS",
      "__EGL_EXTERNAL_PLATFORM_CONFIG_FILENAMES",
      "GBM_BACKENDS_PATH",
      "VK_ICD_FILENAMES",
      "VK_DRIVER_FILES",
      "VK_ADD_DRIVER_FILES",
      "VK_LAYER_PATH",
      "VK_ADD_LAYER_PATH",
      "LIBVA_DRIVERS_PATH",
      "VDPAU_DRIVER_PATH",
  };
  // unsetenv on a name that is not set simply succeeds, so the list needs no presence check.
  for (const char* name : kLoaders) unsetenv(name);
}

}  // namespace kovrax::env
