// Shared libraries that only some settings need, opened by their SONAME the first time they are
// needed: until then the process maps neither them nor the long chains of libraries they pull in.
#pragma once
#include <mutex>
#include <string>

namespace kovrax {

// Hands a library's entry points to a typed table, remembering the first one that is missing.
class LibraryBinder {
 public:
  LibraryBinder(void* handle, const std::string& soname) : handle_(handle), soname_(soname) {}
  template <class F>
  bool operator()(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(Find(name));
    return slot != nullptr;
  }
  const std::string& Error() const { return error_; }

 private:
  void* Find(const char* name);
  void* handle_;
  const std::string& soname_;
  std::string error_;
};

// Opens soname; null with the reason in error when it or a library it needs is missing.
void* OpenLibrary(const std::string& soname, std::string& error);
void CloseLibrary(void* handle);
// The error text of a library that could not be used, for whoever reads the process's stderr.
void ReportUnusableLibrary(const std::string& error);

// A library opened on the first Get() and never closed, with its entry points resolved into an
// Api table once for all threads. Api is a struct of function pointers with a member
// `bool Bind(LibraryBinder&)` that binds every one of them.
template <class Api>
class LazyLibrary {
 public:
  // purpose names what goes without the library, for the error text.
  LazyLibrary(std::string soname, std::string purpose) : soname_(std::move(soname)), purpose_(std::move(purpose)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The table; null when the library or one of its entry points is missing (Error() says which).
  const Api* Get() {
    std::call_once(once_, [this] { Load(); });
    return ready_ ? &api_ : nullptr;
  }
  // Empty when Get() has a table. Opens the library as Get() does.
  const std::string& Error() {
    Get();
    return error_;
  }
  const std::string& Soname() const { return soname_; }

 private:
  void Load() {
    std::string why;
    void* handle = OpenLibrary(soname_, why);
    if (handle) {
      LibraryBinder binder(handle, soname_);
      if (api_.Bind(binder)) {
        ready_ = true;
        return;
      }
      why = binder.Error();
      api_ = Api{};
      CloseLibrary(handle);
    }
    error_ = soname_ + " is needed " + purpose_ + " and cannot be used: " + why;
    ReportUnusableLibrary(error_);
  }

  std::string soname_;
  std::string purpose_;
  std::once_flag once_;
  Api api_{};
  bool ready_ = false;
  std::string error_;
};

}  // namespace kovrax
