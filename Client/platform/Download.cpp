/*
 * Downloads a URL with libcurl, loaded at run time, into a file descriptor under size, time and
 * protocol limits, and reads text back through an unlinked private temporary file. DownloadText
 * makes the temporary file, and DownloadToFile streams the body into it through WriteBody, which
 * counts bytes against the limit in a Sink. ReadAll then rereads the file from offset zero.
 */
#include "platform/Download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/Environment.h"
#include "platform/CurlLibrary.h"
#include "platform/FdWrite.h"

namespace kovrax {

namespace {

// The deleters carry the function table because libcurl's functions are reached through loaded
// pointers rather than linked symbols.
struct EasyCleanup {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// State shared with WriteBody through CURLOPT_WRITEDATA; written never exceeds limit.
struct Sink {
  int fd;
  size_t written = 0;
  size_t limit;
  bool failed = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = size * count;
  // Comparing against the room left avoids an overflowing sum: with limit 100, written 90 and a
  // 20-byte chunk, 20 > 10 fails. Returning a count other than length makes libcurl abort the
  // transfer with a write error.
  if (length > sink->limit - sink->written) {
    sink->failed = true;
    return 0;  // makes the transfer fail
  }
  if (!WriteAll(sink->fd, data, length)) {
    sink->failed = true;
    return 0;
  }
  sink->written += length;
  return length;
}

// Every table names the same loaded library (one SONAME), which is initialised once.
void GlobalInit(const CurlApi& api) {
  // call_once keeps curl_global_init to a single run even when downloads start on several threads.
  static std::once_flag once;
  std::call_once(once, [&api] { api.global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TempFolder() {
  const std::string dir = env::Text("TMPDIR");
  // Only an absolute TMPDIR is used; anything else falls back to /tmp.
  if (!dir.empty() && dir[0] == '/') return dir;
  return "/tmp";
}

}  // namespace

PrivateTempFile::PrivateTempFile() {
  std::string path = TempFolder() + "/kovrax-pac-XXXXXX";
  fd_ = mkostemp(path.data(), O_CLOEXEC);
  // The name is removed at once, so the file lives only as long as fd_ and no other process can
  // open it by path.
  if (fd_ >= 0) unlink(path.c_str());
}

PrivateTempFile::~PrivateTempFile() {
  if (fd_ >= 0) close(fd_);
}

bool PrivateTempFile::ReadAll(std::string& content, size_t maxBytes) const {
  content.clear();
  if (fd_ < 0) return false;
  char buffer[16384];
  off_t offset = 0;
  for (;;) {
    // pread reads from an explicit offset, so the file position left behind by the download's
    // writes does not matter.
    const ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Content longer than maxBytes makes the whole read fail instead of being cut short.
    if (static_cast<size_t>(n) > maxBytes - content.size()) return false;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

bool DownloadToFile(const std::string& url, int fd, const DownloadLimits& limits) {
  // An embedded NUL is refused because c_str() would silently cut the URL there.
  if (fd < 0 || url.empty() || url.find('\0') != std::string::npos) return false;
  const CurlApi* api = (limits.library ? *limits.library : DefaultCurl()).Get();
  if (!api) return false;
  GlobalInit(*api);
  CurlPtr curl(api->easy_init(), EasyCleanup{api});
  if (!curl) return false;
  SlistPtr connectTo(nullptr, SlistFree{api});
  for (const std::string& entry : limits.connectTo) {
    // curl_slist_append returns the list head, which after the first entry is the same pointer;
    // releasing before reset keeps reset from freeing the list it is handed, and on failure the
    // old list stays owned.
    curl_slist* grown = api->slist_append(connectTo.get(), entry.c_str());
    if (!grown) return false;
    connectTo.release();
    connectTo.reset(grown);
  }
  Sink sink{fd, 0, limits.maxBytes};
  CURL* c = curl.get();
  const auto set = api->easy_setopt;
  // http, https and file are the only schemes, and redirects go at most 5 times and only to http
  // or https; NOPROXY "*" bypasses every proxy, NOSIGNAL suits threads, FAILONERROR turns HTTP 400
  // and above into an error, and MAXFILESIZE refuses an announced oversize body before WriteBody
  // enforces the limit.
  bool ok =
      set(c, CURLOPT_URL, url.c_str()) == CURLE_OK && set(c, CURLOPT_PROTOCOLS_STR, "http,https,file") == CURLE_OK &&
      set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK && set(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      set(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK && set(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      set(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK && set(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      set(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs) == CURLE_OK &&
      set(c, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs) == CURLE_OK &&
      set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes)) == CURLE_OK &&
      set(c, CURLOPT_WRITEFUNCTION, WriteBody) == CURLE_OK && set(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (ok && connectTo) ok = set(c, CURLOPT_CONNECT_TO, connectTo.get()) == CURLE_OK;
  if (!ok) return false;
  // sink.failed covers a write failure that libcurl might report under a different code.
  if (api->easy_perform(c) != CURLE_OK || sink.failed) return false;
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // file:// has no status; HTTP needs a 2xx.
  return status == 0 || (status >= 200 && status < 300);
}

bool DownloadText(const std::string& url, std::string& content, const DownloadLimits& limits) {
  // Cleared first so that every failure path leaves content empty.
  content.clear();
  PrivateTempFile file;
  if (!file.Ok()) return false;
  if (!DownloadToFile(url, file.Fd(), limits)) return false;
  return file.ReadAll(content, limits.maxBytes);
}

}  // namespace kovrax
