/*
 * Writes the opt-in diagnostics log and the sink that feeds it. TDiagnosticsSink forwards
 * notifications to the sink that shows them; each text line is also converted back to UTF-8 and
 * written by TDiagnosticsLog. Write formats the line, takes the mutex, rotates by the file's
 * actual size and appends. Open makes the folders first and then the file, returning null with a
 * reason if either fails.
 */
#include "base/DiagnosticsLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Codepage.h"
#include "base/Environment.h"

namespace kovrax {
namespace {

bool IsOn(const std::string& text) {
  for (const char* yes : {"1", "true", "yes", "on"})
    if (strcasecmp(text.c_str(), yes) == 0) return true;
  return false;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Local time with milliseconds and the offset from UTC, e.g. 2024-03-05T14:02:07.041+01:00.
std::string Timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char head[32];
  strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  const int offset = static_cast<int>(local.tm_gmtoff / 60);
  // The offset is in minutes; the modulo keeps the hours to two digits, e.g. -330 gives "-05:30"
  // and 60 gives "+01:00".
  const int absOffset = (offset < 0 ? -offset : offset) % (100 * 60);
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%03d%c%02d:%02d", static_cast<int>(now.tv_nsec / 1000000L), offset < 0 ? '-' : '+',
                absOffset / 60, absOffset % 60);
  return std::string(head) + tail;
}

// Every missing folder of path's parent, mode 0700.
bool MakeParentFolders(const std::string& path, std::string* error) {
  // The search starts past index 0 so the leading "/" of an absolute path is not tried as a
  // folder; for "/a/b/kovrax.log" it makes "/a" and "/a/b", never the file itself.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    // An existing folder passes and keeps its own mode; only folders made here get 0700.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int OpenFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_APPEND puts
  // each write at the current end of the file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file left by an earlier run, or made under a lax umask, is narrowed as well.
  if (fd >= 0) fchmod(fd, 0600);
  return fd;
}

}  // namespace

std::unique_ptr<TDiagnosticsLog> TDiagnosticsLog::Open(const std::string& path, std::string* error,
                                                       std::uintmax_t rotateBytes, int keptFiles) {
  std::string reason;
  if (!MakeParentFolders(path, &reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  const int fd = OpenFile(path);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TDiagnosticsLog>(new TDiagnosticsLog(path, fd, rotateBytes, keptFiles));
}

TDiagnosticsLog::TDiagnosticsLog(std::string path, int fd, std::uintmax_t rotateBytes, int keptFiles)
    : path_(std::move(path)), fd_(fd), rotateBytes_(rotateBytes), keptFiles_(keptFiles < 1 ? 1 : keptFiles) {}

TDiagnosticsLog::~TDiagnosticsLog() {
  if (fd_ >= 0) close(fd_);
}

void TDiagnosticsLog::Write(const TLogSite& site, const std::string& utf8) {
  // The line is built outside the lock, so the time and formatting cost no waiting for other
  // threads.
  const std::string line = DiagnosticsLogLine(Timestamp(), site, utf8) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  // An empty file never rotates, even for a line longer than rotateBytes. With 1 MiB (1,048,576),
  // a file of 1,048,500 bytes and a 100-byte line rotate before the write.
  struct stat st {};
  // Another copy of the agent may append to the same file: its size is asked, not counted.
  if (fstat(fd_, &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) + line.size() > rotateBytes_)
    Rotate();
  // Rotate leaves fd_ at -1 when the reopen fails; every later Write then returns here.
  if (fd_ < 0) return;
  [[maybe_unused]] ssize_t written = write(fd_, line.data(), line.size());
}

void TDiagnosticsLog::Rotate() {
  close(fd_);
  const auto numbered = [this](int n) { return path_ + "." + std::to_string(n); };
  // With one kept file the old contents are deleted rather than renamed.
  if (keptFiles_ == 1) {
    unlink(path_.c_str());
  } else {
    // The shift runs from the highest number down, so no file is overwritten before it has moved;
    // with three kept files path.1 becomes path.2, then path becomes path.1.
    for (int n = keptFiles_ - 1; n > 1; --n) rename(numbered(n - 1).c_str(), numbered(n).c_str());
    rename(path_.c_str(), numbered(1).c_str());
  }
  fd_ = OpenFile(path_);
}

std::string DiagnosticsLogPath() {
  std::string state = env::Text("XDG_STATE_HOME");
  if (state.empty()) state = env::HomeDir() + "/.local/state";
  return state + "/kovrax/kovrax.log";
}

bool DiagnosticsLogWanted(const TSettings& settings) {
  const std::string named = env::Text("KOVRAX_LOG");
  return IsOn(named.empty() ? settings.Log : named);
}

std::string ShortFunctionName(const std::string& name) {
  std::string s = name;
  // Anonymous-namespace markers go first, then everything from the first "(" (a name without one
  // is left whole), then the return type up to the last space, then a leading "kovrax::".
  for (const std::string noise : {"{anonymous}::", "(anonymous namespace)::"})
    for (size_t at; (at = s.find(noise)) != std::string::npos;) s.erase(at, noise.size());
  s.erase(std::min(s.find('('), s.size()));
  const size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  const std::string ns = "kovrax::";
  if (s.rfind(ns, 0) == 0) s.erase(0, ns.size());
  return s;
}

std::string DiagnosticsLogLine(const std::string& timestamp, const TLogSite& site, const std::string& utf8) {
  std::string line = timestamp + " " + BaseName(site.FileName) + ":" + ShortFunctionName(site.FunctionName) + ":" +
                     std::to_string(site.Line) + " " + utf8;
  // Control characters and DEL become spaces, so a text holding line breaks cannot split an entry;
  // Write adds the one "\n" afterwards.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return line;
}

TDiagnosticsSink::TDiagnosticsSink(INotifySink* shown, const TSettings& settings) : shown_(shown) {
  if (!DiagnosticsLogWanted(settings)) return;
  std::string error;
  log_ = TDiagnosticsLog::Open(DiagnosticsLogPath(), &error);
  if (!log_) {
    openError_ = "diagnostics log not written: " + error;
    return;
  }
  // The first entry names the version and process, which tells apart lines from copies sharing the
  // file.
  log_->Write(TLogSite{__FILE__, "TDiagnosticsSink::TDiagnosticsSink", __LINE__},
              std::string("kovrax ") + KOVRAX_VERSION + " (process " + std::to_string(getpid()) + "): log opened");
}

TDiagnosticsSink::TDiagnosticsSink(INotifySink* shown, std::unique_ptr<TDiagnosticsLog> log)
    : shown_(shown), log_(std::move(log)) {}

void TDiagnosticsSink::Post(int code, long long value) {
  if (shown_) shown_->Post(code, value);
}

void TDiagnosticsSink::PostText(std::string cp1250) { PostTextFrom(std::move(cp1250), TLogSite{}); }

void TDiagnosticsSink::PostTextFrom(std::string cp1250, const TLogSite& site) {
  // The log receives the text converted back to UTF-8, while the shown sink gets the code page
  // 1250 text unchanged.
  if (log_) log_->Write(site, Cp1250ToUtf8(cp1250));
  if (shown_) shown_->PostTextFrom(std::move(cp1250), site);
}

std::string TDiagnosticsSink::VersionLine() { return shown_ ? shown_->VersionLine() : std::string(); }

}  // namespace kovrax
