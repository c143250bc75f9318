/*
 * Passes notifications and log lines on to a sink that may be null, turning log texts from UTF-8
 * into code page 1250 and attaching the site where a line was posted or a failure was raised. Both
 * PostText overloads end in PostTextFrom, and PostSslErrors posts the calling thread's crypto
 * error queue through them.
 */
#include "ballot/Progress.h"

#include <openssl/err.h>
#include <unistd.h>

#include "base/Codepage.h"

namespace kovrax {

void Progress::Notify(int code, long long value) const {
  if (sink_) sink_->Post(code, value);
}

void Progress::PostText(const std::string& utf8, TSourceLocation where) const {
  PostTextFrom(utf8, TLogSite{where.file_name(), where.function_name(), static_cast<int>(where.line())});
}

void Progress::PostText(const std::string& utf8, const KovraException& raised) const {
  PostTextFrom(utf8, TLogSite{raised.FileName, raised.FunctionName, raised.Line});
}

void Progress::PostTextFrom(const std::string& utf8, const TLogSite& site) const {
  if (!sink_) return;
  const std::string cp1250 = Utf8ToCp1250(utf8);
  // Utf8ToCp1250 gives an empty result for an empty text or a converter that could not be opened;
  // no empty line is posted then.
  if (cp1250.empty()) return;
  sink_->PostTextFrom(cp1250, site);
}

void Progress::PostSslErrors() const {
  const int thread = static_cast<int>(gettid());
  const char* file = nullptr;
  const char* func = nullptr;
  const char* data = nullptr;
  int line = 0, flags = 0;
  unsigned long code;
  // Each call removes one entry from the queue and returns 0 once it is empty, so the loop leaves
  // nothing behind.
  while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    PostText("R: " + std::to_string(thread) + ":" + text);
  }
}

}  // namespace kovrax
