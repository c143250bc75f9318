#include "platform/LazyLibrary.h"

#include <dlfcn.h>

#include <cstdio>

namespace kovrax {

void* LibraryBinder::Find(const char* name) {
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address && error_.empty()) error_ = soname_ + " has no entry point " + name;
  return address;
}

void* OpenLibrary(const std::string& soname, std::string& error) {
  // Local: its symbols stay out of the process's global scope, so nothing binds to them by chance.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = why ? why : "dlopen failed";
  }
  return handle;
}

void CloseLibrary(void* handle) {
  if (handle) dlclose(handle);
}

void ReportUnusableLibrary(const std::string& error) { std::fprintf(stderr, "kovrax: %s\n", error.c_str()); }

}  // namespace kovrax
