// The status page on "/".
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

constexpr const char* kPageStart[] = {
    "<!DOCTYPE html>",
    "<html lang=\"sl\">",
    "<head>",
    "    <meta charset=\"UTF-8\">",
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
    "    <title>Kovra</title>",
    "    <style>",
    "        body {",
    "            font-family: Arial, sans-serif;",
    "            background-color: #f2f2f2;",
    "            color: #333;",
    "            text-align: center;",
    "            padding-top: 50px;",
    "        }",
    "        .container {",
    "            display: inline-block;",
    "            background-color: #fff;",
    "            padding: 20px;",
    "            border-radius: 10px;",
    "            box-shadow: 0 0 10px rgba(0, 0, 0, 0.1);",
    "        }",
    "        h1 {",
    "            margin-bottom: 20px;",
    "        }",
    "        footer {",
    "            background-color: #e9e9e9;",
    "            padding: 10px;",
    "            text-align: center;",
    "            width: 100%;",
    "            position: fixed;",
    "            bottom: 0;",
    "        }",
    "        footer img {",
    "            padding-bottom: 5px;",
    "            vertical-align: middle;",
    "            mix-blend-mode: multiply;",
    "        }",
    "    </style>",
    "</head>",
    "<body>",
    "    <div class=\"container\">",
    "        <h1>Kovra</h1>",
};

constexpr const char* kPageEnd[] = {
    "    </div>",
    "    <footer>",
    "        <a href=\"https://www.kovra.example/\"><img height=\"34\" alt=\"Kovra\" "
    "src=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='34' height='34'%3E"
    "%3Crect width='34' height='34' rx='6' fill='%23204a87'/%3E%3Ctext x='17' y='24' font-size='20' "
    "font-family='Arial' text-anchor='middle' fill='white'%3EK%3C/text%3E%3C/svg%3E\"></a>",
    "        <br>",
    "        <span><a href=\"https://www.kovra.example/\">Kovra</a> &copy; Melsa, d.o.o.</span>",
    "    </footer>",
    "</body>",
    "</html>",
};

// The page around its version line; built once, the lines never change.
struct PageParts {
  std::string start, end;
};

const PageParts& Parts() {
  // The static local is built on first use and read-only afterwards. C++11 makes that first
  // initialisation thread-safe.
  static const PageParts parts = [] {
    PageParts p;
    for (const char* line : kPageStart) p.start.append(line).append("\r\n");
    // The start ends with an eight-space indent so that the version line sits inside the container
    // div. The end begins with its CR LF.
    p.start.append("        ");
    p.end.append("\r\n");
    for (const char* line : kPageEnd) p.end.append(line).append("\r\n");
    return p;
  }();
  return parts;
}

void AppendStatusHeader(std::string& out, const std::string& version, size_t length) {
  char digits[24];
  // 24 characters hold any 64-bit size_t, whose largest value has 20 digits, so the conversion
  // cannot run out of room.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  (void)ec;
  // The status line reuses the request's version text, for example "HTTP/1.1 200 OK".
  out.append(version).append(" 200 OK\r\nContent-Length: ").append(digits, end);
  out.append(
      "\r\nContent-Type: text/html; charset=UTF-8\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
}

size_t PageLength(const std::string& versionLine) {
  // The length is the exact size of the assembled page, so the reserve in StatusPage needs no
  // growth.
  return Parts().start.size() + versionLine.size() + Parts().end.size();
}

// Bytes sent by one send, 0 when nothing was.
size_t SendOnce(int socket, const std::string& data) {
  if (socket < 0) return 0;
  ssize_t n;
  // A single send can write fewer bytes than asked for. Only the count is returned, and an error
  // is reported as 0.
  do n = send(socket, data.data(), data.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

namespace http {

std::string StatusHeader(const std::string& version, size_t length) {
  std::string header;
  AppendStatusHeader(header, version, length);
  return header;
}

std::string StatusPage(const std::string& versionLine) {
  std::string page;
  page.reserve(PageLength(versionLine));
  page.append(Parts().start).append(versionLine).append(Parts().end);
  return page;
}

}  // namespace http

void TActiveXThread::GetStatus(const BallotRequest& request) {
  // Without a Notify service the page is sent with an empty version line.
  const std::string versionLine = services_.Notify ? services_.Notify->VersionLine() : std::string();
  const std::string& version = request.Version;
  // Header and page in one send: one segment for the browser, one wake-up instead of two.
  const std::string page = http::StatusPage(versionLine);
  std::string reply = http::StatusHeader(version, page.size());
  // The header size tells which part fell short. For example, with a 150-byte header and a
  // 1500-byte page, sending 100 bytes raises the header error, while sending 1000 bytes raises the
  // page error.
  const size_t headerSize = reply.size();
  reply += page;
  // The flag is cleared before the send, so a failed send raises without HTTP_Get's error handler
  // sending an error reply on top of the status page.
  replyPending_ = false;
  const size_t sent = SendOnce(clientSocket_.load(), reply);
  if (sent < headerSize) KOVRA_RAISE_CALL("send", site::kGetStatusHeaderSend);
  if (sent < reply.size()) KOVRA_RAISE_CALL("send", site::kGetStatusPageSend);
  // The transfer message is posted only after the whole reply has been sent.
  progress_.PostText("B: " + LoadStr(MsgTransferred));
}

}  // namespace kovrax
