#include "gateway/HTTPHeaderUnit.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/KovraException.h"
#include "base/Text.h"

namespace kovrax {
namespace {

constexpr size_t kPeekSize = 2048;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace http {

size_t HeaderConsumeLength(std::string_view before, const char* peek, size_t n) {
  // How much of CR LF CR LF the bytes so far end with; the stream counts as starting after a CR LF.
  static constexpr char kEnd[] = "\r\n\r\n";
  size_t matched = 0;
  auto step = [&matched](char c) {
    matched = c == kEnd[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
    return matched == 4;
  };
  // Three bytes decide how much is matched; fewer are the whole stream so far.
  if (before.size() < 3) {
    step('\r');
    step('\n');
  }
  for (char c : before.substr(before.size() > 3 ? before.size() - 3 : 0))
    if (step(c)) return 0;
  for (size_t i = 0; i < n; ++i)
    if (step(peek[i])) return i + 1;
  return n;
}

std::string DecodeQueryComponent(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%' && i + 1 < s.size() && text::HexValue(s[i + 1]) >= 0) {
      int v = text::HexValue(s[i + 1]);
      if (i + 2 < s.size() && text::HexValue(s[i + 2]) >= 0) v = v * 16 + text::HexValue(s[i + 2]);
      out += static_cast<char>(v);
      // The two characters after "%" go, even when only the first was a digit.
      i += (i + 2 < s.size()) ? 3 : 2;
    } else {
      // A "%" without a leading hexadecimal digit stays as it is.
      out += c;
      ++i;
    }
  }
  return out;
}

std::vector<std::string> ParseQuery(const std::string& query) {
  std::vector<std::string> params;
  std::string q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string pair = q.substr(0, amp);
    std::string name, value;
    size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      name = text::Trim(pair.substr(0, eq));
      value = text::Trim(pair.substr(eq + 1));
    } else {
      name = pair;
    }
    value = DecodeQueryComponent(value);
    name = DecodeQueryComponent(name);
    params.push_back(std::move(name));
    params.push_back(std::move(value));
    q = amp == std::string::npos ? std::string() : q.substr(amp + 1);
  }
  return params;
}

}  // namespace http

THTTPHeader::THTTPHeader(int socket, const THeaderLimits& limits) : limits_(limits) {
  deadline_ = NowMs() + limits_.TimeoutMs;
  Lines.reserve(16);
  std::string line;
  for (;;) {
    int status = RecvLine(socket, line);
    if (status < 0) KOVRA_RAISE_CALL("RecvLine", site::kHttpHeaderRecv);
    if (status == 0) break;
    Lines.push_back(text::Trim(line));
  }
  if (Lines.empty()) return;
  Method = GetToken(Lines[0], 0);
  Path = GetToken(Lines[0], 1);
  Version = GetToken(Lines[0], 2);
  size_t q = Path.find('?');
  if (q != std::string::npos) {
    Params = http::ParseQuery(Path.substr(q + 1));
    Path.resize(q);
  }
}

int THTTPHeader::RecvLine(int socket, std::string& line) {
  line.clear();
  for (;;) {
    const size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      line.assign(pending_, 0, end);
      pending_.erase(0, end + 2);
      return static_cast<int>(end);
    }
    const int got = Receive(socket);
    if (got <= 0) return got;
  }
}

int THTTPHeader::Receive(int socket) {
  char buf[kPeekSize];
  for (;;) {
    // Whatever has arrived is taken at once; the wait comes only when nothing has.
    const ssize_t peeked = recv(socket, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && errno == EINTR) continue;
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReadable(socket)) return -1;
      continue;
    }
    // The owner's stop shuts the connection down after the wake-up: that end is not the browser's.
    if (peeked == 0 && Woken()) return -1;
    if (peeked <= 0) return static_cast<int>(peeked);
    // Up to the header's end and no further: the body stays in the connection.
    const size_t take = http::HeaderConsumeLength(received_, buf, static_cast<size_t>(peeked));
    if (consumed_ + take > limits_.MaxBytes) KOVRA_RAISE(MsgHeaderUnreadable, site::kHttpHeaderTooLong);
    const ssize_t got = recv(socket, buf, take, MSG_DONTWAIT);
    if (got <= 0) return got < 0 ? -1 : 0;
    consumed_ += static_cast<size_t>(got);
    pending_.append(buf, static_cast<size_t>(got));
    received_.append(buf, static_cast<size_t>(got));
    if (received_.size() > 3) received_.erase(0, received_.size() - 3);
    return static_cast<int>(got);
  }
}

bool THTTPHeader::Woken() const {
  if (limits_.WakeFd < 0) return false;
  pollfd wake{limits_.WakeFd, POLLIN, 0};
  return poll(&wake, 1, 0) == 1 && (wake.revents & POLLIN);
}

bool THTTPHeader::WaitReadable(int socket) {
  for (;;) {
    // Within what is left of the header's time, or until the owner's wake-up.
    pollfd fds[2] = {{socket, POLLIN, 0}, {limits_.WakeFd, POLLIN, 0}};
    const long long left = deadline_ - NowMs();
    if (left <= 0) KOVRA_RAISE(MsgHeaderUnreadable, site::kHttpHeaderTimeout);
    const int ready = poll(fds, limits_.WakeFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) KOVRA_RAISE(MsgHeaderUnreadable, site::kHttpHeaderTimeout);
    return !(limits_.WakeFd >= 0 && (fds[1].revents & POLLIN));
  }
}

std::string THTTPHeader::GetToken(const std::string& line, int n) {
  std::string_view s = text::TrimView(line);
  for (int i = 0; i < n; ++i) {
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {};
    s = text::TrimView(s.substr(sp));
  }
  const size_t sp = s.find(' ');
  if (sp != std::string_view::npos) s = text::TrimView(s.substr(0, sp));
  return std::string(s);
}

std::string THTTPHeader::GetField(const std::string& name) const {
  std::string key = name + ":";
  for (const std::string& line : Lines)
    if (text::StartsWithNoCase(line, key)) return text::Trim(line.substr(key.size()));
  return {};
}

std::string THTTPHeader::GetParam(const std::string& name, const std::string& def) const {
  for (size_t i = 0; i + 1 < Params.size(); i += 2)
    if (text::EqualsNoCase(Params[i], name)) return Params[i + 1];
  return def;
}

}  // namespace kovrax
