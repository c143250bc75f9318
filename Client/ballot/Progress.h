// The status channel of the worker and of the ballot it runs: notifications and log lines.
#pragma once
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "base/KovraException.h"
#include "base/Notify.h"

namespace kovrax {

// Where a log line was posted. clang before 15 over libstdc++ has no std::source_location (the
// fuzz build); the compiler's builtins stand in for it there, with the bare function name.
#if defined(__cpp_lib_source_location)
using TSourceLocation = std::source_location;
#else
struct TSourceLocation {
  static constexpr TSourceLocation current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    return TSourceLocation{file, function, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return function_; }
  constexpr unsigned line() const { return static_cast<unsigned>(line_); }
  const char* file_ = "";
  const char* function_ = "";
  int line_ = 0;
};
#endif

// A sink that may be null (nothing is shown then); texts go out in code page 1250.
class Progress {
 public:
  explicit Progress(INotifySink* sink = nullptr) : sink_(sink) {}

  void Notify(int code, long long value) const;
  // A log line; the diagnostics log records where it was posted, or for a failure where it was raised.
  void PostText(const std::string& utf8, TSourceLocation where = TSourceLocation::current()) const;
  void PostText(const std::string& utf8, const KovraException& raised) const;
  // What the crypto library left in this thread's error queue, one "R: " line each; empties it.
  void PostSslErrors() const;

 private:
  void PostTextFrom(const std::string& utf8, const TLogSite& site) const;
  INotifySink* sink_;
};

}  // namespace kovrax
