// Module loading. Not p11-kit's p11_kit_module_load: it looks for a bare file name in its own
// module folder (the default p11-kit-proxy.so lies in the library folder), reports its reasons
// through its own messages instead of the loader's, and unloads the module at release, while
// modules leave exit handlers and threads of their own behind.
#include "platform/pkcs11/Pkcs11Module.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace kovrax::pkcs11 {
namespace {

struct Entry {
  int users = 0;
  bool initialisedHere = false;
};

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

std::map<CK_FUNCTION_LIST_PTR, Entry>& Registry() {
  static std::map<CK_FUNCTION_LIST_PTR, Entry> r;
  return r;
}

}  // namespace

std::shared_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) -> std::shared_ptr<Module> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  ErrorQueueGuard errors;
  // The module stays mapped: modules register exit handlers and threads of their own.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (!getList || getList(&list) != CKR_OK || !list) {
    dlclose(handle);
    return fail(path + ": not a PKCS#11 module");
  }
  auto module = std::shared_ptr<Module>(new Module(handle, list));
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& entry = Registry()[list];
  if (entry.users == 0) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = list->C_Initialize(&args);
    if (rv == CKR_OK) {
      entry.initialisedHere = true;
    } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      entry.initialisedHere = false;  // someone else in the process owns it
    } else {
      Registry().erase(list);
      module->list_ = nullptr;
      return fail(path + ": C_Initialize failed (0x" + [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(rv));
        return std::string(b);
      }() + ")");
    }
  }
  ++entry.users;
  return module;
}

Module::~Module() {
  if (list_) {
    ErrorQueueGuard errors;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(list_);
    if (it != Registry().end() && --it->second.users == 0) {
      if (it->second.initialisedHere) list_->C_Finalize(nullptr);
      Registry().erase(it);
    }
  }
  dlclose(handle_);
}

}  // namespace kovrax::pkcs11
