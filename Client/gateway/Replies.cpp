// Redirects, prepared replies, the refusal of a target and the error reply of a failed request.
#include <sys/socket.h>

#include <cerrno>

#include "base/Codepage.h"
#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/GatewayText.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

// One send on a socket; replies of this kind ignore the outcome.
void SendOn(int socket, const std::string& data) {
  // A negative socket means no client connection, so nothing is sent.
  if (socket < 0) return;
  ssize_t n;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; the send is retried
  // only when a signal interrupted it, and a partial send or any other error is left as it is.
  do n = send(socket, data.data(), data.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

// One query item with the placeholders of the slots that flags selects filled in, its value
// encoded anew. A bare name stays as it is, in its place.
std::string ReencodeItem(const std::string& item, int flags, const ReplySlots& slots) {
  // Only the text after the first "=" is treated as a value, so "a=b=c" rebuilds "b=c" as the
  // value of "a".
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return item;
  // Each slot is selected by its own bit of flags: 1 fills the receipt document, 2 the error code
  // and 4 the error text, so 6 fills both error slots.
  const struct {
    int bit;
    const char* placeholder;
    const std::string& text;
  } kSlots[] = {
      {1, "$(Dokument)", slots.ReceiptDocument}, {2, "$(Koda)", slots.ErrorCode}, {4, "$(Opis)", slots.ErrorText}};
  // The value is decoded before filling so that a placeholder written in encoded form still
  // matches; the result is then encoded again in one pass.
  std::string value = TActiveXThread::URLDecode(item.substr(eq + 1));
  for (const auto& slot : kSlots)
    if (flags & slot.bit) value = http::ReplaceNoCase(value, slot.placeholder, slot.text);
  return item.substr(0, eq) + "=" + TActiveXThread::URLEncode(value);
}

}  // namespace

namespace http {

std::string RefusedTargetReply() {
  // The message is converted to the code page that the Content-Type header names, so the bytes
  // match the declared charset.
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=windows-1250\r\nConnection: close\r\n\r\n" +
         Utf8ToCp1250(LoadStr(MsgBadRedirectTarget)) + "\r\n";
}

std::string ForeignHostReply() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n"
         "Cache-Control: no-store\r\n\r\n" +
         LoadStr(MsgForeignHost) + "\r\n";
}

// The status line has no reason phrase, and the target goes into Location exactly as it is given.
std::string RedirectReply(const std::string& target) { return "HTTP/1.1 302\r\nLocation: " + target + "\r\n\r\n"; }

std::string ErrorCodeText(const KovraException& e, const std::string& detailedErrorCode) {
  if (TSettings::ToInt(detailedErrorCode, 0) == 0) return std::to_string(e.Line);
  size_t slash = e.FileName.find_last_of("/\\");
  std::string base = slash == std::string::npos ? e.FileName : e.FileName.substr(slash + 1);
  return base + "\\" + e.FunctionName + "@" + std::to_string(e.Line);
}

std::string ReplaceNoCase(const std::string& value, const std::string& placeholder, const std::string& text) {
  // An empty placeholder would match at every position, so the value is returned untouched.
  if (placeholder.empty()) return value;
  std::string out;
  size_t i = 0;
  // The match ignores case and the inserted text is never scanned again. For example, "a$(koda)b"
  // with "$(Koda)" and "7" gives "a7b".
  while (i < value.size()) {
    if (value.size() - i >= placeholder.size() &&
        text::EqualsNoCase(value.substr(i, placeholder.size()), placeholder)) {
      out += text;
      i += placeholder.size();
    } else {
      out += value[i++];
    }
  }
  return out;
}

}  // namespace http

std::string TActiveXThread::URLReencode(const std::string& url, int flags, const ReplySlots& slots) {
  std::string scheme, rest;
  if (text::StartsWithNoCase(url, "http://")) {
    scheme = "http";
    rest = url.substr(7);
  } else if (text::StartsWithNoCase(url, "https://")) {
    scheme = "https";
    rest = url.substr(8);
  } else {
    KOVRA_RAISE(MsgBadUrl, site::kURLReencodeNoScheme);
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) KOVRA_RAISE(MsgBadUrl, site::kURLReencodeNoPath);
  std::string host = rest.substr(0, slash);
  std::string path = rest.substr(slash);
  size_t question = path.find('?');
  // A target without a query is returned without any slot being filled.
  if (question == std::string::npos) return scheme + "://" + host + path;
  std::string query = path.substr(question + 1);
  path.resize(question);

  std::string rebuilt;
  size_t pos = 0;
  for (;;) {
    const size_t amp = query.find('&', pos);
    // Empty items are kept, so "a&&b" keeps both separators in the rebuilt query.
    if (pos > 0) rebuilt += '&';
    rebuilt += ReencodeItem(query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos), flags, slots);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return scheme + "://" + host + path + "?" + rebuilt;
}

void TActiveXThread::Redirect(const std::string& target, int flags, const ReplySlots& slots) {
  const int socket = clientSocket_.load();
  // The reply counts as given before the send, because SendOn ignores failure and no second reply
  // should follow.
  replyPending_ = false;
  // A prepared reply is already a complete HTTP response and goes out byte for byte.
  if (http::IsPreparedReply(target)) {
    SendOn(socket, target);
    return;
  }
  if (http::IsAllowedUrlFor(target, settings_.BallotHost)) {
    std::string rebuilt;
    try {
      rebuilt = URLReencode(target, flags, slots);
    } catch (const KovraException&) {
      // An allowed url without a path ("https://host?x") cannot be rebuilt: refuse it like any other.
      SendOn(socket, http::RefusedTargetReply());
      return;
    }
    SendOn(socket, http::RedirectReply(rebuilt));
    return;
  }
  SendOn(socket, http::RefusedTargetReply());
}

void TActiveXThread::SendError(const BallotRequest& request, const KovraException& e,
                               const std::string& defaultTarget) {
  // The request's own error target is used when it has one; otherwise defaultTarget is used.
  const std::string target = request.ErrUrl(defaultTarget);
  ReplySlots slots;
  slots.ErrorCode = http::ErrorCodeText(e, settings_.DetailedErrorCode);
  slots.ErrorText = e.Message();
  // Flags 6 select the error code and error text slots, but not the receipt document.
  Redirect(target, 6, slots);
}

}  // namespace kovrax
