// The opt-in diagnostics log: a copy of every status line the worker posts, with its time and
// origin, in the user's state folder. It sees only status texts, never a request body, a PIN or
// a receipt, so it cannot hold them.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Notify.h"
#include "base/Settings.h"

namespace kovrax {

// One file that rotates by size: when a line would take it past rotateBytes it becomes
// path.1 (path.1 becomes path.2, and so on), so that keptFiles files at most exist. Files are
// made with mode 0600, missing folders with 0700. Safe to call from any thread.
class TDiagnosticsLog {
 public:
  static constexpr std::uintmax_t kRotateBytes = 1024 * 1024;
  static constexpr int kKeptFiles = 3;

  // Null with the reason in *error when the file cannot be opened.
  static std::unique_ptr<TDiagnosticsLog> Open(const std::string& path, std::string* error,
                                               std::uintmax_t rotateBytes = kRotateBytes, int keptFiles = kKeptFiles);
  ~TDiagnosticsLog();
  TDiagnosticsLog(const TDiagnosticsLog&) = delete;
  TDiagnosticsLog& operator=(const TDiagnosticsLog&) = delete;

  // Appends "timestamp file:function:Line text" (UTF-8, one line whatever the text holds).
  // Failures to write are ignored: the log must never disturb the agent.
  void Write(const TLogSite& site, const std::string& utf8);
  const std::string& Path() const { return path_; }

 private:
  TDiagnosticsLog(std::string path, int fd, std::uintmax_t rotateBytes, int keptFiles);
  void Rotate();

  std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  std::uintmax_t rotateBytes_;
  int keptFiles_;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/kovrax/kovrax.log
std::string DiagnosticsLogPath();
// KOVRAX_LOG, when set and not empty, decides; otherwise the Log setting. "1", "true", "yes"
// and "on" (any case) switch the log on, anything else leaves it off.
bool DiagnosticsLogWanted(const TSettings& settings);
// The line as Write puts it into the file, without the line end.
std::string DiagnosticsLogLine(const std::string& timestamp, const TLogSite& site, const std::string& utf8);
// "void kovrax::TActiveXThread::HTTP_Post(const std::string&)" -> "TActiveXThread::HTTP_Post".
std::string ShortFunctionName(const std::string& name);

// Stands between the worker and the sink that shows its status: every text line goes to the
// diagnostics log as well, when the settings or KOVRAX_LOG ask for one. Without a log (not
// wanted, or it could not be opened) every call just passes through.
class TDiagnosticsSink : public INotifySink {
 public:
  // shown may be null (nothing shows the lines then).
  TDiagnosticsSink(INotifySink* shown, const TSettings& settings);
  // For tests: an already opened log, or none.
  TDiagnosticsSink(INotifySink* shown, std::unique_ptr<TDiagnosticsLog> log);

  // Why the log that was asked for is missing; empty when there is none to report.
  const std::string& OpenError() const { return openError_; }
  bool Logging() const { return log_ != nullptr; }

  void Post(int code, long long value) override;
  void PostText(std::string cp1250) override;
  void PostTextFrom(std::string cp1250, const TLogSite& site) override;
  std::string VersionLine() override;

 private:
  INotifySink* shown_;
  std::unique_ptr<TDiagnosticsLog> log_;
  std::string openError_;
};

}  // namespace kovrax
