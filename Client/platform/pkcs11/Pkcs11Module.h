// One loaded PKCS#11 module and what every user of it shares: its initialisation and the count of
// the sessions opened on it.
#pragma once
#include <openssl/err.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <memory>
#include <string>

namespace kovrax::pkcs11 {

// Modules built on OpenSSL (SoftHSM among them) leave entries in the caller's error queue;
// whatever a module call puts there is dropped so that it never surfaces as our failure.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() { ERR_set_mark(); }
  ~ErrorQueueGuard() { ERR_pop_to_mark(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// Several storages of one module share PKCS#11's process-wide initialisation: it is finalised
// when the last user that initialised it goes away.
class Module {
 public:
  // A path, or a file name searched as the dynamic loader does. Null with a reason in *error.
  static std::shared_ptr<Module> Load(const std::string& path, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST_PTR F() const { return list_; }
  std::atomic<long>& Sessions() { return sessions_; }

 private:
  Module(void* handle, CK_FUNCTION_LIST_PTR list) : handle_(handle), list_(list) {}
  void* handle_;
  CK_FUNCTION_LIST_PTR list_;
  std::atomic<long> sessions_{0};
};

}  // namespace kovrax::pkcs11
