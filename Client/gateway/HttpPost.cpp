// POST: the form is checked and its body read exactly, then handed to the submission.
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

#include "ballot/Ballot.h"
#include "base/Messages.h"
#include "base/RaiseSites.h"
#include "base/Text.h"
#include "base/VoterCancel.h"
#include "gateway/ActiveXThreadUnit.h"
#include "gateway/HTTPHeaderUnit.h"

namespace kovrax {
namespace {

// Plain decimal digits only, at most 18 of them, not above the body bound; anything else (a
// sign, blanks, other forms) is no length.
std::optional<unsigned long long> ParseLength(const std::string& text) {
  if (text.size() > 18) return std::nullopt;
  return text::ParseDecimal(text, TActiveXThread::kMaxBodyBytes);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The whole body of length bytes from the browser, within timeoutMs, unless wakeFd wakes first.
std::string ReadBody(int client, int wakeFd, unsigned long long length, int timeoutMs) {
  std::string body;
  try {
    body.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    KOVRA_RAISE(MsgOutOfMemory, site::kHttpPostMemory);
  }
  const long long deadline = NowMs() + timeoutMs;
  size_t received = 0;
  while (received < body.size()) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const long long left = deadline - NowMs();
    const int ready = left > 0 ? poll(fds, 2, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) KOVRA_RAISE(MsgDataUnreadable, site::kHttpPostBody);
    const ssize_t n = recv(client, body.data() + received, body.size() - received, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) KOVRA_RAISE(MsgDataUnreadable, site::kHttpPostBody);
    received += static_cast<size_t>(n);
  }
  return body;
}

}  // namespace

void TActiveXThread::HTTP_Post(const BallotRequest& request) {
  ERR_clear_error();
  ClearVoterCancelled();
  progress_.Notify(NotifyRequest, 0);
  const bool succeeded = HandleRequest(
      [&] {
        if (!header_ || text::LowerAscii(header_->GetField("Content-Type")) != "application/x-www-form-urlencoded")
          KOVRA_RAISE(MsgBadRequestForm, site::kHttpPostContentType);
        // Refused before anything is allocated: a ballot form is far smaller.
        const std::optional<unsigned long long> length = ParseLength(header_->GetField("Content-Length"));
        if (!length) KOVRA_RAISE(MsgBadRequestLength, site::kHttpPostLength);
        ServeBallot(request, ReadBody(clientSocket_.load(), WakeFd(), *length, readTimeoutMs_.load()));
      },
      [this](const KovraException&) { progress_.PostSslErrors(); });
  progress_.Notify(NotifyDone, succeeded ? 1 : 0);
}

void TActiveXThread::ServeBallot(const BallotRequest& request, const std::string& body) {
  replyPending_ = true;
  Ballot ballot(BallotContext{settings_, services_, trust_, rootFlags_, terminated_, WakeFd(),
                              [this] { return BrowserWaiting(); }});
  // The browser hears first, then the ballot closes its connection: on every way out.
  auto fail = [&](const KovraException& e) {
    if (replyPending_ && ballot.ReplyOwed()) Quietly([&] { SendError(request, e, settings_.ErrorPage); });
    replyPending_ = false;
    ballot.Close();
  };
  try {
    KeepOutcome(request, ballot.Run(request, body));
    ballot.Finish();
  } catch (const KovraException& e) {
    fail(e);
    throw;
  } catch (...) {
    // Not the program's own failure (a library's, out of memory): the same way out, so the
    // browser is not left waiting and nothing stays open until the next submission.
    const KovraException own = Ballot::OwnFailure(std::current_exception());
    fail(own);
    throw own;
  }
}

void TActiveXThread::KeepOutcome(const BallotRequest& request, BallotOutcome outcome) {
  replyPending_ = false;
  ReplySlots slots;
  slots.ReceiptDocument = std::move(outcome.Document);
  Redirect(outcome.Target, 1, slots);
  Keep({std::move(outcome.Receipt), std::move(outcome.Ballot), request.ReceiptPath, request.BallotPath,
        request.ErrUrl(settings_.ErrorPage)});
  KeepDownloadsFor(DownloadLifetime(settings_));
}

}  // namespace kovrax
