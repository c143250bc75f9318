// The headless certificate chooser: a numbered list and a prompt on the controlling terminal.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "base/Dialogs.h"

namespace kovrax {

class TerminalCertChooser : public ICertChooser {
 public:
  explicit TerminalCertChooser(std::string ttyPath = "/dev/tty",
                               std::chrono::milliseconds timeout = std::chrono::minutes(5));
  // -1 when there is no terminal, nothing to choose from, the voter cancels (empty line, end of
  // input, three answers that are no number of a choosable entry) or does not answer in time.
  // Certificates outside their validity are listed with the reason but cannot be chosen.
  int Choose(const std::vector<X509*>& candidates) override;
  // The same, with a line naming who asks first.
  int ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& asker) override;
  // With no candidate: asks for the card and waits for it (an empty line cancels), then lists
  // what came as Choose does.
  int ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) override;
  int ChooseWaitingFor(const std::vector<X509*>& candidates, ICandidateSource& more,
                       const TBallotAsker& asker) override;
  // -1 also stands for no terminal or no answer in time.
  bool CancelIsTheVotersAnswer() const override { return false; }

  // One line of the list: subject and issuer names, expiry and thumbprint.
  static std::string Describe(X509* cert);

 private:
  // The numbered list and the answer, after the line naming who asks (when not empty).
  int List(const std::vector<X509*>& candidates, const std::string& asking);
  // With no candidate: asks for the card and waits for it, then lists what came.
  int WaitThenList(const std::vector<X509*>& candidates, ICandidateSource& more, const std::string& asking);
  std::string ttyPath_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kovrax
