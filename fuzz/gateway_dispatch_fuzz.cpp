// The worker's serving of whole connections on arbitrary bytes: each request goes in through a
// socket pair, the agent's reply comes out, and no byte of a request may start a line of the
// answer's header. Every status line is one of the agent's own, every header name is one of its
// own (with its own value where that value is fixed), and the reply never begins with a prepared
// reply that a request carried, except on a POST from an allowed ballot page, whose prepared
// replies are the ballot service's own.
//
// The input is up to two requests separated by a zero byte, served one after the other by one
// worker, so that what the first leaves behind (the last error target, the downloads) is served
// to the second; the worker starts each input from the same state.
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "base/KovraException.h"
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"

using kovrax::fuzz::Check;
namespace text = kovrax::text;

namespace {

constexpr char kBallotHosts[] = "ballot.test, localhost:8443";

std::string g_stores;

struct World {
  std::unique_ptr<kovrax::TActiveXThread> worker;
  kovrax::TSettings settings;
};

// A worker without a thread: its serving of a connection runs on the fuzzer's thread. Stores in
// a folder of its own, removed at exit.
World& TheWorld() {
  static World* world = [] {
    char tmpl[] = "/tmp/kovrax-fuzz-dispatch-XXXXXX";
    g_stores = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(g_stores); });
    auto* w = new World;
    w->settings = kovrax::TSettings::Defaults("not a port");
    w->settings.BallotHost = kBallotHosts;
    w->settings.PageOrigins = "";
    w->settings.DetailedErrorCode = "0";
    w->settings.UserStoreDir = g_stores + "/user";
    w->settings.MachineStoreDir = g_stores + "/machine";
    w->settings.SystemTrustBundle = g_stores + "/bundle.pem";
    w->worker = std::make_unique<kovrax::TActiveXThread>(w->settings, kovrax::TServices{},
                                                         kovrax::TActiveXThread::ServeOnCaller{});
    // An incomplete request ends at once instead of after the browser's time.
    w->worker->SetReadTimeout(std::chrono::milliseconds(1));
    return w;
  }();
  return *world;
}

// The state of the last ballot as a served ballot leaves it: downloads under their paths.
void Reset(World& w) { w.worker->Keep({{'0', 0x82, 'R'}, {'0', 0x82, 'B'}, "/povratnica", "/glasovnica", ""}); }

// The request as the agent's own reader sees it; null when it reads no header.
std::unique_ptr<kovrax::THTTPHeader> ReadAsTheAgent(const std::string& request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  std::unique_ptr<kovrax::THTTPHeader> header;
  if (write(fds[1], request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    shutdown(fds[1], SHUT_WR);
    try {
      header = std::make_unique<kovrax::THTTPHeader>(fds[0], kovrax::THeaderLimits{64 * 1024, 1, -1});
    } catch (const kovrax::KovraException&) {
    }
  }
  close(fds[0]);
  close(fds[1]);
  return header;
}

// A POST whose Origin is an allowed ballot page: its prepared replies are the service's own.
bool FromBallotPage(const kovrax::THTTPHeader* h) {
  if (!h || h->Method != "POST") return false;
  for (size_t i = 1; i < h->Lines.size(); ++i) {
    const std::string& line = h->Lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !text::EqualsNoCase(text::Trim(line.substr(0, colon)), "Origin")) continue;
    if (!kovrax::http::AllowedOrigin(text::Trim(line.substr(colon + 1)), kBallotHosts).empty()) return true;
  }
  return false;
}

// The prepared replies a request carries: its parameter values that are one (up to their first
// placeholder, which the agent fills in).
std::vector<std::string> PreparedReplies(const kovrax::THTTPHeader* h) {
  std::vector<std::string> prepared;
  if (!h) return prepared;
  for (size_t i = 1; i < h->Params.size(); i += 2) {
    const std::string& v = h->Params[i];
    if (!text::StartsWithNoCase(v, "HTTP/")) continue;
    prepared.push_back(v.substr(0, v.find("$(")));
  }
  return prepared;
}

// Reads what the agent sent until it closed its end.
std::string ReadReply(int fd) {
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

bool OneOf(const std::string& s, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (s == t) return true;
  return false;
}

bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The agent's own status lines and header lines.
void CheckOwnHeader(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  Check(end != std::string::npos);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      const size_t crlf = reply.find("\r\n", start);
      out.push_back(reply.substr(start, crlf - start));
      if (crlf >= end) return out;
      start = crlf + 2;
    }
  }();
  Check(OneOf(lines[0], {"HTTP/1.1 302", "HTTP/1.0 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 204 No Content",
                         "HTTP/1.1 400 Bad Request", "HTTP/1.1 403 Forbidden", "HTTP/1.1 404 Not Found",
                         "HTTP/1.1 500 Internal Server Error"}));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    Check(line.find_first_of("\r\n") == std::string::npos);
    const size_t colon = line.find(": ");
    Check(colon != std::string::npos);
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (name == "Location" || name == "Access-Control-Allow-Origin") {
      Check(!value.empty());
    } else if (name == "Content-Length") {
      Check(Digits(value));
    } else if (name == "Content-Type") {
      Check(OneOf(value, {"application/octet-stream", "text/html; charset=UTF-8", "text/plain; charset=windows-1250",
                          "text/plain; charset=UTF-8"}));
    } else if (name == "Connection") {
      Check(value == "close");
    } else if (name == "Allow") {
      Check(value == "GET, POST");
    } else if (name == "Access-Control-Allow-Headers") {
      Check(value == "*");
    } else if (name == "Vary") {
      Check(value == "Origin");
    } else if (name == "Cache-Control") {
      Check(value == "no-store");
    } else {
      Check(false);  // a header name that is not the agent's own
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  World& w = TheWorld();
  Reset(w);
  const std::vector<std::string> parts =
      kovrax::fuzz::Split(std::string(reinterpret_cast<const char*>(data), size), '\0');
  std::vector<std::string> prepared;
  bool fromBallotPage = false;
  for (size_t i = 0; i < parts.size() && i < 2; ++i) {
    const std::string& request = parts[i];
    const std::unique_ptr<kovrax::THTTPHeader> seen = ReadAsTheAgent(request);
    for (const std::string& p : PreparedReplies(seen.get())) prepared.push_back(p);
    fromBallotPage = fromBallotPage || FromBallotPage(seen.get());

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (write(fds[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      close(fds[0]);
      close(fds[1]);
      return 0;
    }
    // A connection that sends nothing is one the browser closed (its speculative ones).
    if (request.empty()) shutdown(fds[1], SHUT_WR);
    try {
      w.worker->ServeConnection(fds[0]);
    } catch (const kovrax::KovraException&) {
      // What the serving loop raises ends the gateway: not a reply.
    }
    const std::string reply = ReadReply(fds[1]);
    close(fds[1]);
    // From here on the ballot service may have left its own replies behind.
    if (fromBallotPage || reply.empty()) continue;
    CheckOwnHeader(reply);
    // A prepared reply taken from a request, beyond its status line.
    for (const std::string& p : prepared) {
      if (p.size() > reply.find("\r\n") + 2) Check(reply.compare(0, p.size(), p) != 0);
    }
  }
  return 0;
}
