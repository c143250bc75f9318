// What the core asks of the voter. The desktop shell answers with dialogs, headless mode with
// the controlling terminal or the environment, tests with scripted answers.
#pragma once
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovrax {

// Where a chooser that has nothing to offer can look again: a voter may insert the card only
// when asked for it.
class ICandidateSource {
 public:
  virtual ~ICandidateSource() = default;
  // Blocks at most `limit` until a token may have come or gone; true when one did.
  virtual bool WaitForTokens(std::chrono::milliseconds limit) = 0;
  // The candidates as they are now (not taken over; valid until the next call).
  virtual std::vector<X509*> Candidates() = 0;
};

// Who asks for the signature: the page's origin and the ballot server's host, shown to the voter
// so that a ballot from another site than the expected one can be refused.
struct TBallotAsker {
  std::string PageOrigin;
  std::string ServerHost;
};

class ICertChooser {
 public:
  virtual ~ICertChooser() = default;
  // Modal choice among the candidates (not taken over); the index chosen, or -1 when cancelled.
  // Candidates outside their validity may be shown but are not chosen.
  virtual int Choose(const std::vector<X509*>& candidates) = 0;
  // The same when there is no candidate yet: the chooser says so and waits for a token, asking
  // `more` again when one comes. The index is into the candidates `more` returned last (the
  // given ones when it was never asked). Choosers that cannot wait do not.
  virtual int ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) {
    (void)more;
    return Choose(candidates);
  }
  // The same two, naming who asks; choosers that can show it override them.
  virtual int ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& asker) {
    (void)asker;
    return Choose(candidates);
  }
  virtual int ChooseWaitingFor(const std::vector<X509*>& candidates, ICandidateSource& more,
                               const TBallotAsker& asker) {
    (void)asker;
    return ChooseWaiting(candidates, more);
  }
  // Whether -1 is always the voter's own no. A chooser that also answers -1 when it could not ask
  // at all (no terminal, no answer in time) says false: its -1 is then logged as a failure.
  virtual bool CancelIsTheVotersAnswer() const { return true; }
};

// One PIN question and what the token said of its PIN just before it.
struct PinRequest {
  std::string TokenLabel;
  std::string CertName;
  bool Retry = false;     // the PIN before was wrong
  bool CountLow = false;  // the token counts wrong PINs: few tries are left (CKF_USER_PIN_COUNT_LOW)
  bool FinalTry = false;  // a wrong PIN now locks the token (CKF_USER_PIN_FINAL_TRY)
  TBallotAsker Asker;     // empty outside a ballot
};

class IPinPrompt {
 public:
  virtual ~IPinPrompt() = default;
  // The PIN for the token, or nothing when the voter cancels; the request carries the token's
  // warnings and request.Retry is true after a wrong PIN. The returned bytes are the caller's to
  // wipe; an implementation leaves no copy of its own.
  virtual std::optional<std::string> AskPinFor(const PinRequest& request) = 0;
  // The same question without warnings or who asks.
  std::optional<std::string> AskPin(const std::string& tokenLabel, const std::string& certName, bool retry) {
    PinRequest request;
    request.TokenLabel = tokenLabel;
    request.CertName = certName;
    request.Retry = retry;
    return AskPinFor(request);
  }
  // The token's PIN is locked: no attempt is made, the voter is told (entry 1064).
  virtual void PinLocked(const PinRequest&) {}
  // A reader with its own PIN pad waits for the voter's PIN: from PinPadWaiting until
  // PinPadDone the voter is asked to type it there.
  virtual void PinPadWaiting(const PinRequest&) {}
  virtual void PinPadDone() {}
};

class INoticeBox {
 public:
  virtual ~INoticeBox() = default;
  // A modal notice with caption ("Obvestilo") and UTF-8 text; returns when it has been closed.
  virtual void Notice(const std::string& caption, const std::string& text) = 0;
};

}  // namespace kovrax
